#include "platform/sysext/manager_connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/cmio/wire/runtime_dir.h"
#include "platform/sysext/os_system_extension_error.h"
#include "platform/sysext/sysext_error.h"
#include "platform/sysext/sysext_paths.h"

extern char** environ;

namespace platform::sysext {

namespace {

constexpr int kStartTimeoutMs = 5000;

bool unavailable(foundation::Error* error, std::string description) {
    return fail(error, {OSSystemExtensionErrorDomain, OSSystemExtensionErrorManagerUnavailable,
                        std::move(description)});
}

UniqueFD tryConnect(const std::string& path, int* savedErrno) {
    UniqueFD fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd) {
        *savedErrno = errno;
        return {};
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        *savedErrno = ENAMETOOLONG;
        return {};
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int rc = 0;
    do {
        rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        *savedErrno = errno;
        return {};
    }
    return fd;
}

// Starts the manager detached: fork, setsid, fork again (so no zombie is
// left to the caller), exec with the write end of `ready` as fd 3. Only
// async-signal-safe calls run between fork and exec (the caller may have
// threads).
bool spawnManager(const std::string& program, foundation::Error* error) {
    const std::string logDirectory = paths::logDirectory();
    paths::makeDirectories(logDirectory, 0700);
    const std::string logPath = logDirectory + "/orvik-sysextd.log";
    struct stat st {};
    if (::stat(logPath.c_str(), &st) == 0 && st.st_size > 1024 * 1024) {
        const std::string old = logPath + ".old";
        ::rename(logPath.c_str(), old.c_str());  // keeps the log bounded
    }
    UniqueFD logFd(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    UniqueFD nullFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        return fail(error, {foundation::kPosixErrorDomain, errno,
                            std::string("cannot make a pipe: ") + std::strerror(errno)});
    }
    UniqueFD readyIn(ready[0]);
    UniqueFD readyOut(ready[1]);
    std::vector<char> arg0(program.begin(), program.end());
    arg0.push_back('\0');
    char readyFlag[] = "--ready-fd";
    char readyValue[] = "3";
    char* argv[] = {arg0.data(), readyFlag, readyValue, nullptr};

    const pid_t child = ::fork();
    if (child == 0) {
        ::setsid();
        if (::fork() != 0) {
            ::_exit(0);
        }
        // Each source above the targets first: a caller whose standard fds
        // were closed got some of these as 0-3, and one dup2'd onto a later
        // target, or onto itself (which keeps close-on-exec), would be lost.
        const int in = nullFd ? ::fcntl(nullFd.get(), F_DUPFD, 10) : -1;
        const int out = logFd ? ::fcntl(logFd.get(), F_DUPFD, 10) : in;
        const int readyTarget = ::fcntl(readyOut.get(), F_DUPFD, 10);
        if (in >= 0) {
            ::dup2(in, 0);
        }
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        ::dup2(readyTarget, 3);
        // Nothing else of the caller's (a GUI application's fds without
        // O_CLOEXEC, say) reaches the manager.
        ::syscall(SYS_close_range, 4U, ~0U, 0U);
        ::execve(argv[0], argv, environ);
        // Tell the caller why: a zero byte, then errno (the manager's ready
        // byte is never zero).
        const unsigned char failed[2] = {0, static_cast<unsigned char>(errno & 0xff)};
        [[maybe_unused]] const ssize_t written = ::write(3, failed, sizeof failed);
        ::_exit(127);
    }
    const int forkErrno = errno;
    readyOut.reset();
    logFd.reset();
    nullFd.reset();
    if (child < 0) {
        return fail(error, {foundation::kPosixErrorDomain, forkErrno,
                            std::string("cannot start the extension manager: ") +
                                std::strerror(forkErrno)});
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // The manager writes one byte once it listens, or closes the pipe when it
    // ends (for instance because another manager got there first).
    pollfd p{readyIn.get(), POLLIN, 0};
    int rc = 0;
    do {
        rc = ::poll(&p, 1, kStartTimeoutMs);
    } while (rc < 0 && errno == EINTR);
    unsigned char answer[2] = {1, 0};
    const ssize_t got = rc > 0 ? ::read(readyIn.get(), answer, sizeof answer) : 0;
    readyIn.reset();
    if (rc == 0) {
        return unavailable(error, "the extension manager " + program + " did not start within 5 s");
    }
    if (got == 2 && answer[0] == 0) {
        return fail(error, {foundation::kPosixErrorDomain, answer[1],
                            "cannot start the extension manager " + program + ": " +
                                std::strerror(answer[1])});
    }
    return true;
}

}  // namespace

std::string ManagerConnection::managerExecutable() {
    if (const char* path = std::getenv("ORVIK_SYSEXTD"); path != nullptr && *path != '\0') {
        return path;
    }
#ifdef ORVIK_SYSEXTD_BUILD_PATH
    return paths::companionProgram("orvik-sysextd", ORVIK_SYSEXTD_BUILD_PATH);
#else
    return paths::companionProgram("orvik-sysextd", {});
#endif
}

UniqueFD ManagerConnection::connect(foundation::Error* error) {
    const std::string socketPath = paths::socketPath();
    int savedErrno = 0;
    // A manager that is starting for another client may not listen yet: try
    // twice to start one ourselves (the loser of a start race exits at once).
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Only a folder that is ours alone holds our manager's socket.
        if (cmio::wire::providersDirectoryIsTrusted()) {
            if (UniqueFD fd = tryConnect(socketPath, &savedErrno)) {
                return fd;
            }
        }
        if (attempt == 2) {
            break;
        }
        const std::string program = managerExecutable();
        if (program.empty()) {
            unavailable(error,
                        "the extension manager orvik-sysextd was not found (set "
                        "ORVIK_SYSEXTD to its path)");
            return {};
        }
        if (!spawnManager(program, error)) {
            return {};
        }
    }
    // No connect was tried when the runtime folder was never ours alone.
    unavailable(error, "cannot connect to the extension manager at " + socketPath + ": " +
                           (savedErrno != 0 ? std::strerror(savedErrno)
                                            : "its folder is missing or open to other users"));
    return {};
}

}  // namespace platform::sysext
