/*
 * Takes the camera claims for one extension's room. open() makes the room a 0700 folder owned by
 * this user, empties it and watches it with inotify on the event loop; each file made or moved in
 * triggers a full rescan. scan() hands each claim-named file not yet held or refused to claim(),
 * which locks the file of the same name in the providers folder, writes the room line into it and
 * keeps the locked fd in held_. Refused names go to refused_, so later scans neither retry nor log
 * them again.
 */
#include "platform/sysext/daemon/room_claims.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/cmio/wire/camera_claims.h"
#include "platform/cmio/wire/runtime_dir.h"
#include "platform/log/log.h"

namespace platform::sysext {

namespace {

const log::Logger logger("org.quorvane.sysextd", "rooms");

// Accepts an existing entry only when lstat shows a real directory (a symlink fails S_ISDIR) owned
// by this user, else EPERM; an own folder with other permission bits is chmod'ed to 0700.
bool makeOwnFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        return false;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
        errno = EPERM;
        return false;
    }
    return (st.st_mode & 0777) == 0700 || ::chmod(path.c_str(), 0700) == 0;
}

}  // namespace

RoomClaims::RoomClaims(dispatch::EventLoop& loop, std::string identifier)
    : loop_(loop),
      identifier_(std::move(identifier)),
      roomName_(cmio::wire::roomName(identifier_)),
      room_(cmio::wire::roomDirectory(roomName_)) {}

RoomClaims::~RoomClaims() {
    if (watch_ != 0) {
        loop_.unwatch(watch_);
    }
    // Emptied before it is unlocked: nobody reads a stale "room" line as a
    // grant, and no file is removed that a camera started by hand may have
    // opened already.
    for (auto& [file, fd] : held_) {
        if (::ftruncate(fd.get(), 0) != 0) {
            logger.error("cannot give up the claim %s: %s", file.c_str(), std::strerror(errno));
        }
    }
    // Destroying the held fds closes them, which drops their locks only after every file was
    // emptied.
    held_.clear();
    clear(room_);
}

// Names are gathered first and removed after closedir, so unlinking does not disturb the readdir
// walk; an entry that unlink refuses with EISDIR gets rmdir, which only removes an empty folder.
void RoomClaims::clear(const std::string& room) {
    DIR* d = ::opendir(room.c_str());
    if (d == nullptr) {
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(d)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            names.emplace_back(entry->d_name);
        }
    }
    ::closedir(d);
    for (const auto& name : names) {
        const std::string path = room + "/" + name;
        if (::unlink(path.c_str()) != 0 && errno == EISDIR) {
            ::rmdir(path.c_str());
        }
    }
}

bool RoomClaims::open() {
    if (cmio::wire::ensureProvidersDirectory() != kNoErr ||
        !makeOwnFolder(cmio::wire::roomsDirectory()) || !makeOwnFolder(room_)) {
        return false;
    }
    // Leftovers of an earlier run are removed before the watch starts, so they are never taken as
    // claims.
    clear(room_);
    inotify_ = UniqueFD(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!inotify_ ||
        ::inotify_add_watch(inotify_.get(), room_.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
        return false;
    }
    // The callback drains every pending event (the fd is non-blocking, so the loop ends when it
    // would block) and rescans the whole room instead of parsing events: a burst of new files
    // costs one scan.
    watch_ = loop_.watch(inotify_.get(), EPOLLIN, dispatch::WatchMode::persistent,
                         [this](std::uint32_t) {
                             char buffer[4096];
                             while (::read(inotify_.get(), buffer, sizeof buffer) > 0) {
                             }
                             scan();
                         });
    // A zero id means the loop refused the watch; the destructor unwatches only a nonzero one.
    return watch_ != 0;
}

void RoomClaims::scan() {
    DIR* d = ::opendir(room_.c_str());
    if (d == nullptr) {
        return;
    }
    std::vector<std::string> files;
    while (const dirent* entry = ::readdir(d)) {
        const std::string name = entry->d_name;
        if (cmio::wire::isClaimName(name) && held_.count(name) == 0 && refused_.count(name) == 0) {
            files.push_back(name);
        }
    }
    ::closedir(d);
    for (const auto& file : files) {
        claim(file);
    }
}

void RoomClaims::claim(const std::string& file) {
    // Refused names count toward the limit too: with 30 held and 2 refused, a 33rd name is
    // refused; insert's result logs it only the first time.
    if (held_.size() + refused_.size() >= kMaxClaims) {
        if (refused_.insert(file).second) {
            logger.error("%s claims more than %zu cameras; %s refused", identifier_.c_str(),
                         kMaxClaims, file.c_str());
        }
        return;
    }
    // Kept for the extension that first held it, even while that one does
    // not run: whoever starts first cannot take another camera's id.
    const auto holder = record_.holder(file);
    if (holder && *holder != identifier_) {
        refused_.insert(file);
        logger.error(
            "%s claims %s, which is kept for %s: clients will not use the cameras in "
            "its room",
            identifier_.c_str(), file.c_str(), holder->c_str());
        return;
    }
    const std::string path = cmio::wire::providersDirectory() + "/" + file;
    // O_NOFOLLOW refuses a symlink in place of the claim file; LOCK_NB makes a lock held elsewhere
    // fail at once instead of blocking the loop.
    UniqueFD fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        // With the file open, the lock failed, so the current holder is read from the file; with
        // no file, the open error is reported instead.
        const std::string who = fd ? cmio::wire::claimHolder(path) : std::strerror(errno);
        refused_.insert(file);
        logger.error("%s claims %s, which %s holds: clients will not use the cameras in its room",
                     identifier_.c_str(), file.c_str(),
                     who.empty() ? "another camera" : who.c_str());
        return;
    }
    const std::string text = "extension " + identifier_ + ", run by the extension manager\n" +
                             cmio::wire::roomClaimLine(roomName_);
    // Truncated before writing at offset 0, so no tail of an older, longer text survives.
    if (::ftruncate(fd.get(), 0) != 0 ||
        ::pwrite(fd.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
        refused_.insert(file);
        logger.error("cannot write the claim %s: %s", path.c_str(), std::strerror(errno));
        return;
    }
    // Only a first holder is recorded; a record that already names this extension is left as it
    // is.
    if (!holder) {
        record_.keep(file, identifier_);
    }
    logger.info("%s: claimed %s", identifier_.c_str(), file.c_str());
    // The fd stays open for the object's lifetime: closing it would drop the flock and free the
    // claim.
    held_.emplace(file, std::move(fd));
}

}  // namespace platform::sysext
