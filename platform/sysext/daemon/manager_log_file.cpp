/*
 * Sends the manager's standard output and error into one log file: the log folder is made, a file
 * over kRotateBytes is renamed to .old, and the file is opened for appending and duplicated onto
 * descriptors 1 and 2 unless they already refer to it.
 */
#include "platform/sysext/daemon/manager_log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/sysext/sysext_paths.h"

namespace platform::sysext {

std::string ManagerLogFile::path() {
    return paths::logDirectory() + "/orvik-sysextd.log";
}

bool ManagerLogFile::redirectStandardStreams(std::string* why) {
    const std::string file = path();
    foundation::Error error;
    if (!paths::makeDirectories(paths::logDirectory(), 0700, &error)) {
        *why = error.localizedDescription;
        return false;
    }
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && st.st_size > kRotateBytes) {
        const std::string old = file + ".old";
        ::rename(file.c_str(), old.c_str());
    }
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        *why = "cannot open " + file + ": " + std::strerror(errno);
        return false;
    }
    if (::isatty(STDERR_FILENO) == 1) {
        std::fprintf(stderr, "orvik-sysextd: logging to %s\n", file.c_str());
    }
    // Buffered output is flushed first so lines written before the switch still go where they were
    // meant to, not into the log.
    std::fflush(stdout);
    std::fflush(stderr);
    // Onto the standard streams unless they already are this file (started
    // by a client, which opened it for us).
    for (const int target : {STDOUT_FILENO, STDERR_FILENO}) {
        struct stat current {};
        // The same device and inode means the same file, so that descriptor is left as it is.
        if (::fstat(target, &current) == 0 && ::fstat(fd, &st) == 0 &&
            current.st_dev == st.st_dev && current.st_ino == st.st_ino) {
            continue;
        }
        ::dup2(fd, target);
    }
    ::close(fd);
    return true;
}

}  // namespace platform::sysext
