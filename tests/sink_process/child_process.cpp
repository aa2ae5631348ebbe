/*
 * Starts test programs with posix_spawn, connecting standard input, output and error as Options
 * asks, and tracks each one by its pid and a pidfd. reap is the only place that collects the exit
 * status. It caches the status in status_ and closes the pidfd, and after that signal refuses to
 * send anything. isRunning and waitForExit are built on reap, and the destructor kills and reaps a
 * child that is still running. readLine and readRest share the pending_ buffer, so any bytes
 * readLine buffered beyond a line are returned by readRest.
 */
#include "tests/sink_process/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

// environ is passed to posix_spawn, so the child sees variables this process set with setenv.
extern char** environ;

namespace orvik::sinktest {

namespace {

using Clock = std::chrono::steady_clock;

int remainingMilliseconds(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // A deadline that has passed gives 0, so poll does not block; duration_cast truncates, so 0.9
    // ms left also counts as 0 and is treated as expired.
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

int exitCodeOf(int waitStatus) {
    // A death by a signal gives -1, so callers that compare against 0 treat it as a failure.
    return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
}

std::unique_ptr<ChildProcess> ChildProcess::spawn(const Options& options, std::string* error) {
    if (options.argv.empty()) {
        *error = "no program given";
        return nullptr;
    }
    std::unique_ptr<ChildProcess> child(new ChildProcess);
    int pipeFds[2] = {-1, -1};
    if (options.stdoutPath.empty()) {
        // Both ends are close-on-exec: the child gets the write end only through the dup2 onto fd
        // 1, which is not close-on-exec, so no other copy of the pipe is inherited.
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
            *error = std::string("pipe: ") + std::strerror(errno);
            return nullptr;
        }
        child->stdout_ = platform::UniqueFD(pipeFds[0]);
    }
    // When stdoutPath is set, pipeFds[1] stays -1 and the file branch below is taken; otherwise
    // the parent's copy of the write end closes when spawn returns, so the reader sees end of
    // output once the child closes it.
    platform::UniqueFD writeEnd(pipeFds[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string in = options.stdinPath.empty() ? "/dev/null" : options.stdinPath;
    const std::string err = options.stderrPath.empty() ? "/dev/null" : options.stderrPath;
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    if (writeEnd) {
        posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, options.stdoutPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    if (options.stderrToStdout) {
        // File actions are applied in order, so fd 1 is already set up when it is duplicated onto
        // fd 2.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
    }

    std::vector<char*> argv;
    for (const std::string& a : options.argv) {
        // posix_spawn takes char*, and the pointers stay valid because options outlives this call.
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    // argv[0] is used as a path with no PATH search, which is why PipeWireSession::program
    // resolves program names in advance.
    const int result = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0) {
        *error = "cannot start " + options.argv[0] + ": " + std::strerror(result);
        return nullptr;
    }
    child->pid_ = pid;
    child->pidfd_ = platform::UniqueFD(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    return child;
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        // Blocks until the killed child is collected, so no zombie is left behind.
        reap(0);
    }
}

bool ChildProcess::signal(int number) const {
    // Once the child has been reaped its pid may be reused, so nothing is sent to it.
    return !status_ && ::kill(pid_, number) == 0;
}

bool ChildProcess::reap(int options) {
    if (status_) {
        return true;
    }
    int status = 0;
    pid_t result;
    do {
        // A wait interrupted by a signal is retried; any other error, or 0 from WNOHANG while the
        // child runs, falls through and returns false.
        result = ::waitpid(pid_, &status, options);
    } while (result < 0 && errno == EINTR);
    if (result == pid_) {
        status_ = status;
        pidfd_.reset();
        return true;
    }
    return false;
}

bool ChildProcess::isRunning() {
    return !reap(WNOHANG);
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!reap(WNOHANG)) {
        const int left = remainingMilliseconds(deadline);
        if (left == 0) {
            return std::nullopt;
        }
        if (pidfd_) {
            // poll returns when the pidfd becomes readable, which happens when the child exits, or
            // when the time runs out; its result is ignored because the loop calls reap again.
            pollfd p{pidfd_.get(), POLLIN, 0};
            ::poll(&p, 1, left);
        } else {
            // Kernels without pidfd: look again shortly.
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 5)));
        }
    }
    // The status is cached, so later calls return it at once, even with a zero timeout.
    return status_;
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // A line already buffered is returned without polling.
        const auto newline = pending_.find('\n');
        if (newline != std::string::npos) {
            std::string line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            return line;
        }
        if (!stdout_) {
            return std::nullopt;
        }
        pollfd p{stdout_.get(), POLLIN, 0};
        if (::poll(&p, 1, remainingMilliseconds(deadline)) <= 0) {
            // On timeout or a poll error, nullopt is returned and any partial line stays in
            // pending_.
            return std::nullopt;
        }
        char chunk[4096];
        const ssize_t n = ::read(stdout_.get(), chunk, sizeof chunk);
        if (n <= 0) {
            stdout_.reset();
            // At end of output or on a read error the fd is closed and the loop runs again; a last
            // line without a newline then stays in pending_ for readRest.
            continue;
        }
        pending_.append(chunk, static_cast<std::size_t>(n));
    }
}

std::string ChildProcess::readRest(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // When output goes to a file, or the pipe is already closed, only what is in pending_ is
    // returned.
    while (stdout_) {
        pollfd p{stdout_.get(), POLLIN, 0};
        if (::poll(&p, 1, remainingMilliseconds(deadline)) <= 0) {
            break;
        }
        char chunk[4096];
        const ssize_t n = ::read(stdout_.get(), chunk, sizeof chunk);
        if (n <= 0) {
            stdout_.reset();
            break;
        }
        pending_.append(chunk, static_cast<std::size_t>(n));
    }
    // pending_ is emptied, so no text is returned twice.
    return std::exchange(pending_, {});
}

}  // namespace orvik::sinktest
