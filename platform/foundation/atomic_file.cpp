/*
 * Writes files so that a reader sees either the old content or the new, never a mix.
 * writeFileAtomically makes the folder with makeDirectories, writes and flushes a per-process
 * temporary beside the target, and renames it over the target. removeStaleTemporaries deletes
 * temporaries of that pattern that a writer left behind. Failures fill an optional Error in the
 * POSIX domain with errno and a message.
 */
#include "platform/foundation/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/foundation/small_file.h"
#include "platform/foundation/unique_fd.h"

namespace platform::foundation {

namespace {

bool fail(Error* error, Error failure) {
    if (error != nullptr) {
        *error = std::move(failure);
    }
    return false;
}

// "<what> <path>: <strerror(errno)>" in the POSIX domain.
bool failErrno(Error* error, const std::string& what, const std::string& path) {
    // errno is read before building the message can touch it.
    const int code = errno;
    return fail(error, {kPosixErrorDomain, code, what + " " + path + ": " + std::strerror(code)});
}

}  // namespace

bool makeDirectories(const std::string& path, unsigned mode, Error* error) {
    // An empty path fails without filling in error.
    if (path.empty()) {
        return false;
    }
    // Starting at 1 keeps a leading '/' from yielding an empty prefix: "/a/b" creates "/a" then
    // "/a/b", and "a/b" creates "a" then "a/b".
    std::size_t pos = 1;
    for (;;) {
        pos = path.find('/', pos);
        const std::string part = path.substr(0, pos);
        // An existing prefix (EEXIST) is accepted here; whether it is really a folder is checked
        // once at the end.
        if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) {
            return failErrno(error, "cannot create", part);
        }
        if (pos == std::string::npos) {
            break;
        }
        ++pos;
    }
    struct stat st {};
    // Catches a path that already exists as a plain file, which mkdir reports only as EEXIST.
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return fail(error, {kPosixErrorDomain, ENOTDIR, path + " is not a folder"});
    }
    return true;
}

bool writeFileAtomically(const std::string& path, const std::string& content, unsigned mode,
                         Error* error) {
    const auto slash = path.find_last_of('/');
    if (slash != std::string::npos && !makeDirectories(path.substr(0, slash), 0700, error)) {
        return false;
    }
    // The pid in the name keeps writers in different processes from sharing a temporary, and it is
    // the suffix removeStaleTemporaries matches.
    const std::string temporary = path + ".tmp-" + std::to_string(::getpid());
    UniqueFD fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd) {
        return failErrno(error, "cannot write", temporary);
    }
    std::size_t done = 0;
    bool ok = true;
    // Loops over short writes and retries after EINTR; a write that returns 0 counts as a failure.
    while (done < content.size()) {
        const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // Flushes to disk before the rename, so the final name never points at data that was not
    // written.
    if (ok && ::fsync(fd.get()) != 0) {
        ok = false;
    }
    const int savedErrno = errno;
    fd.reset();
    if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) {
        ok = false;
    }
    if (!ok) {
        // Reports the errno of the last failing call, or the one saved before closing when that is
        // 0; the temporary is then removed.
        errno = errno != 0 ? errno : savedErrno;
        failErrno(error, "cannot write", path);
        ::unlink(temporary.c_str());
    }
    return ok;
}

int removeStaleTemporaries(const std::string& path) {
    const auto slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    const std::string prefix =
        (slash == std::string::npos ? path : path.substr(slash + 1)) + ".tmp-";
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        return 0;
    }
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
            name.find_first_not_of("0123456789", prefix.size()) == std::string::npos) {
            stale.push_back(name);
        }
    }
    ::closedir(dir);
    // Unlinking happens after closedir, so the folder is not changed while it is being read; a
    // file that fails to unlink is not counted.
    int removed = 0;
    for (const auto& name : stale) {
        if (::unlink((folder + "/" + name).c_str()) == 0) {
            ++removed;
        }
    }
    return removed;
}

}  // namespace platform::foundation
