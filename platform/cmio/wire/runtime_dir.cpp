/*
 * Works out where the camera service keeps its provider sockets, creates those folders, and checks
 * that they belong to the current user before any of their sockets are listed. Paths come from
 * environment variables with fallbacks: an absolute CMIO_PROVIDERS_DIR replaces the providers
 * folder, and otherwise that folder lies under the runtime folder. Creating, trusting and listing
 * all test ownership with lstat, so a symlink or a folder owned by another user is refused rather
 * than followed.
 */
#include "platform/cmio/wire/runtime_dir.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace platform::cmio::wire {

namespace {

OSStatus ensureOwnDirectory(const std::string& path) {
    // An existing path is not an error here; the checks below decide whether it may be used.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        return status::kPermissionDenied;
    }
    struct stat st;
    // lstat does not follow symlinks, so a link standing where the folder should be fails the
    // S_ISDIR test.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
        return status::kPermissionDenied;
    }
    // Group and other bits on our own folder are removed rather than refused; for example, 0755
    // becomes 0700.
    if ((st.st_mode & 0077) != 0 && ::chmod(path.c_str(), 0700) != 0) {
        return status::kPermissionDenied;
    }
    return kNoErr;
}

}  // namespace

std::string runtimeDirectory() {
    // An empty variable counts as unset and falls through to the next choice.
    if (const char* dir = std::getenv("CMIO_RUNTIME_DIR"); dir != nullptr && *dir != '\0') {
        return dir;
    }
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && *xdg != '\0') {
        return std::string(xdg) + "/cmio";
    }
    // For uid 1000 this gives /tmp/cmio-1000.
    return "/tmp/cmio-" + std::to_string(::getuid());
}

namespace {

// Set by the extension manager for the cameras it runs: their room.
const char* providersOverride() {
    const char* dir = std::getenv("CMIO_PROVIDERS_DIR");
    // Only an absolute path is honoured; a relative or empty value leaves the default providers
    // folder in force.
    return dir != nullptr && *dir == '/' ? dir : nullptr;
}

}  // namespace

std::string providersDirectory() {
    if (const char* room = providersOverride()) {
        return room;
    }
    return runtimeDirectory() + "/providers";
}

std::string providerSocketPath(const std::string& bundleIdentifier) {
    return providersDirectory() + "/" + bundleIdentifier + ".sock";
}

std::string roomsDirectory() {
    return providersDirectory() + "/rooms";
}

std::string roomDirectory(const std::string& room) {
    return roomsDirectory() + "/" + room;
}

std::string roomName(const std::string& identifier) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;  // FNV-1a
    for (const char c : identifier) {
        // Each byte is taken as unsigned, so bytes with the top bit set hash the same whatever the
        // signedness of char.
        hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    }
    char text[17];
    // %016llx pads to exactly 16 lowercase hex digits, and the buffer holds those plus the
    // terminator.
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

namespace {

bool ownFolder(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
           (st.st_mode & 0077) == 0;
}

// The names in dir, with the file type the folder reports (DT_UNKNOWN
// where it reports none).
std::vector<std::pair<std::string, unsigned char>> entries(const std::string& dir) {
    std::vector<std::pair<std::string, unsigned char>> found;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        return found;
    }
    while (const dirent* entry = ::readdir(d)) {
        // This skips . and .. along with every hidden name.
        if (entry->d_name[0] != '.') {
            found.emplace_back(entry->d_name, entry->d_type);
        }
    }
    ::closedir(d);
    return found;
}

void addSockets(const std::string& dir, std::vector<std::string>* paths) {
    for (const auto& [name, type] : entries(dir)) {
        // The length test requires at least one character before .sock. The lstat below then
        // requires a real socket, not a link to one.
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".sock") == 0) {
            const std::string path = dir + "/" + name;
            struct stat st;
            if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
                paths->push_back(path);
            }
        }
    }
}

}  // namespace

std::vector<std::string> listProviderSockets() {
    std::vector<std::string> paths;
    if (!providersDirectoryIsTrusted()) {
        return paths;  // another user's folder: none of its sockets are our cameras
    }
    addSockets(providersDirectory(), &paths);
    // A room the manager made is 0700 and ours; one that was opened to
    // others may hold anybody's socket.
    if (ownFolder(roomsDirectory())) {
        for (const auto& [room, type] : entries(roomsDirectory())) {
            // Each room is checked on its own, so a room open to others is skipped without
            // dropping the rest.
            if (ownFolder(roomDirectory(room))) {
                addSockets(roomDirectory(room), &paths);
            }
        }
    }
    return paths;
}

bool providersDirectoryIsTrusted() {
    if (providersOverride() != nullptr) {
        // Only the room is checked here; the runtime folder is not consulted.
        return ownFolder(providersDirectory());
    }
    // Both the runtime folder and the providers folder must be directories owned by this user with
    // no group or other bits set.
    for (const std::string& path : {runtimeDirectory(), providersDirectory()}) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
            (st.st_mode & 0077) != 0) {
            return false;
        }
    }
    return true;
}

OSStatus ensureProvidersDirectory() {
    if (providersOverride() != nullptr) {
        return ensureOwnDirectory(providersDirectory());  // a room: its parents are the manager's
    }
    // The runtime folder is made first because mkdir does not create missing parents. The first
    // failure is returned as is.
    const OSStatus status = ensureOwnDirectory(runtimeDirectory());
    if (status != kNoErr) {
        return status;
    }
    return ensureOwnDirectory(providersDirectory());
}

}  // namespace platform::cmio::wire
