/*
 * Starts programs with posix_spawn and follows them until they are reaped. spawn redirects
 * standard output and standard error to files when asked, resets signal handling, and passes the
 * environment on. The ChildProcess it returns holds the pid, a pidfd when the kernel offers one,
 * and the exit status once the child is reaped. wait, kill and the destructor all reap through
 * waitpid and cache the result in status_, after which none of them touches the pid again.
 * readFile reads a whole file into a string.
 */
#include "tests/camera_process/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

extern char** environ;

namespace orvik::test {

namespace {

// A status that is neither a normal exit nor a death by signal leaves `out` as
// default-constructed.
ExitStatus decode(int status) {
    ExitStatus out;
    if (WIFEXITED(status)) {
        out.exited = true;
        out.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        out.signal = WTERMSIG(status);
    }
    return out;
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& argv,
                                                  const Options& options, std::string* error) {
    if (argv.empty()) {
        *error = "no program";
        return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child opens the redirections itself, creating or truncating them with mode 0644; an
    // empty path leaves that stream inherited.
    if (!options.standardOutput.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.standardOutput.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    if (!options.standardError.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, options.standardError.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    // The child starts with default signal handling and an empty mask,
    // whatever the test runner did to its own.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // The pointers borrow argv's strings, which outlive the posix_spawn call, and the array ends
    // with the null that posix_spawn requires.
    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = 0;
    // argv[0] is used as a path, with no PATH search. environ passes this process's environment,
    // including CMIO_RUNTIME_DIR, on to the child.
    const int result =
        posix_spawn(&pid, argv[0].c_str(), &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn reports failure through its return value, not through errno.
    if (result != 0) {
        *error = "cannot start " + argv[0] + ": " + std::strerror(result);
        return nullptr;
    }
    return std::unique_ptr<ChildProcess>(new ChildProcess(pid));
}

ChildProcess::ChildProcess(pid_t pid) : pid_(pid) {
    // A pidfd becomes readable when the process exits, so wait can sleep until then. If this call
    // fails, pidfd_ stays negative and wait polls instead. Close-on-exec keeps the pidfd out of
    // children spawned later.
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd_ >= 0) {
        ::fcntl(pidfd_, F_SETFD, FD_CLOEXEC);
    }
}

ChildProcess::~ChildProcess() {
    if (!status_) {
        kill();
    }
    if (pidfd_ >= 0) {
        ::close(pidfd_);
    }
}

bool ChildProcess::sendSignal(int signalNumber) const {
    // Once the child is reaped its pid may belong to another process, so no signal is sent to it.
    return !status_ && ::kill(pid_, signalNumber) == 0;
}

std::optional<ExitStatus> ChildProcess::wait(std::chrono::milliseconds timeout) {
    // A cached status is returned unchanged on every later call.
    if (status_) {
        return status_;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
        if (reaped == pid_) {
            status_ = decode(status);
            return status_;
        }
        // Any error other than EINTR, such as ECHILD, ends the wait with a default status rather
        // than looping until the deadline.
        if (reaped < 0 && errno != EINTR) {
            status_ = ExitStatus{};  // not our child any more
            return status_;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        // poll returns when the child exits or the time left runs out, and the loop then reaps the
        // child with waitpid.
        if (pidfd_ >= 0) {
            pollfd fd{pidfd_, POLLIN, 0};
            ::poll(&fd, 1, static_cast<int>(left.count()));
        } else {
            // Kernels without pidfd: look again shortly.
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
        }
    }
}

ExitStatus ChildProcess::kill() {
    if (!status_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        // Blocks until the killed child is reaped, retrying whenever a signal interrupts the wait.
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        status_ = decode(status);
    }
    return *status_;
}

std::string readFile(const std::string& path) {
    // Recordings are large: read in big blocks, not through a stream buffer.
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A file that cannot be opened reads as empty.
    if (fd < 0) {
        return text;
    }
    // The string grows one mebibyte block at a time and shrinks back to the bytes read, so a 2.5
    // MiB file takes three reads and a final zero-length one.
    constexpr std::size_t kBlock = 1 << 20;
    for (;;) {
        const std::size_t used = text.size();
        text.resize(used + kBlock);
        const ssize_t n = ::read(fd, text.data() + used, kBlock);
        // At end of file or on an error, what was read so far is kept; on EINTR the same block is
        // read again.
        if (n <= 0) {
            text.resize(used);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            break;
        }
        text.resize(used + static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

}  // namespace orvik::test
