/*
 * Starts a provider program as a child process with standard input from /dev/null, standard output
 * into a pipe and standard error appended to a file, then wraps the pid, the pipe's read end and a
 * pidfd in a ProviderProcess. readAvailable drains the non-blocking pipe into complete lines,
 * which lines() and waitForLine scan; waitForLine polls the pipe between drains until its
 * deadline. terminate sends SIGTERM, reaps the child (SIGKILL after the timeout), drains the pipe
 * a last time and closes both descriptors. The destructor calls it, and the status it stores is
 * what every later call returns.
 */
#include "tests/support/test_provider/provider_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

// Passed to posix_spawn so the child gets the test's environment as it stands at spawn time,
// including variables set just before.
extern char** environ;

namespace orvik::test {

namespace {

int remainingMilliseconds(ProviderProcess::Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - ProviderProcess::Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

std::string ProviderProcess::testProviderPath() {
    return ORVIK_TEST_PROVIDER_PATH;
}

// An unset or empty ORVIK_BUILD_DIR falls back to the compiled-in path; a set one is used as given
// with the fixed relative suffix appended, e.g. "/b" gives "/b/camera-extension/…".
std::string ProviderProcess::cameraExtensionPath() {
    if (const char* build = std::getenv("ORVIK_BUILD_DIR"); build != nullptr && *build != '\0') {
        return std::string(build) + "/camera-extension/QuorvaneOrvikCamera";
    }
    return ORVIK_CAMERA_EXTENSION_PATH;
}

std::unique_ptr<ProviderProcess> ProviderProcess::spawn(const std::string& program,
                                                        const std::vector<std::string>& arguments,
                                                        const std::string& stderrPath,
                                                        std::string* error) {
    // Stores the reason only when the caller passed an error pointer and always yields nullptr, so
    // each failure path is a single return.
    auto fail = [error](std::string reason) -> std::unique_ptr<ProviderProcess> {
        if (error != nullptr) {
            *error = std::move(reason);
        }
        return nullptr;
    };
    int pipeFds[2];
    // Close-on-exec keeps both ends out of any exec'd child; the child's stdout still gets the
    // write end because the dup2 file action makes a copy without that flag.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        return fail(std::string("pipe2: ") + std::strerror(errno));
    }
    // The owning wrappers close both ends on every early return below.
    platform::UniqueFD readEnd(pipeFds[0]);
    platform::UniqueFD writeEnd(pipeFds[1]);

    // The strings stay alive in argvStrings for the whole spawn; argv[0] is the program path and
    // the array ends with the null pointer posix_spawn needs.
    std::vector<std::string> argvStrings;
    argvStrings.push_back(program);
    argvStrings.insert(argvStrings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : argvStrings) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in the child in order; O_APPEND lets runs that share a log file add to it
    // instead of overwriting it, and mode 0600 applies only when the file is created.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so `program` must be a path; it returns an error number
    // instead of setting errno, hence strerror(spawned).
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return fail("cannot start " + program + ": " + std::strerror(spawned));
    }
    writeEnd.reset();  // only the child writes, so its exit ends the output
    ::fcntl(readEnd.get(), F_SETFL, ::fcntl(readEnd.get(), F_GETFL) | O_NONBLOCK);
    // A pidfd turns "wait for the exit" into a poll; without one, terminate()
    // falls back to polling waitpid.
    platform::UniqueFD pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    // The constructor is private, hence new instead of make_unique. pidfd may hold -1 when
    // pidfd_open failed; terminate checks it before polling.
    return std::unique_ptr<ProviderProcess>(
        new ProviderProcess(pid, std::move(readEnd), std::move(pidfd)));
}

std::unique_ptr<ProviderProcess> ProviderProcess::spawnTestProvider(
    const std::vector<std::string>& arguments, const std::string& stderrPath,
    std::chrono::milliseconds timeout, std::string* error) {
    std::unique_ptr<ProviderProcess> process =
        spawn(testProviderPath(), arguments, stderrPath, error);
    // A process that never prints a line starting with "ready\t" in time is dropped on return, and
    // its destructor terminates it; any spawn error text is overwritten with the log hint.
    if (process && !process->waitForLine("ready\t", timeout)) {
        if (error != nullptr) {
            *error = "the test provider did not get ready (see " + stderrPath + ")";
        }
        return nullptr;
    }
    return process;
}

ProviderProcess::ProviderProcess(pid_t pid, platform::UniqueFD output, platform::UniqueFD pidfd)
    : pid_(pid), output_(std::move(output)), pidfd_(std::move(pidfd)) {}

// Uses the default timeout; after an explicit terminate this returns at once.
ProviderProcess::~ProviderProcess() {
    terminate();
}

// Reads until the pipe is empty (EAGAIN: true, still open) or at end or error (closes output_:
// false). Each newline splits off a line without its '\n'; trailing text stays in partial_.
// Example: chunks "rea" then "dy\tx\nab" give lines_ {"ready\tx"} and partial_ "ab".
bool ProviderProcess::readAvailable() {
    // Once output_ is closed every call returns false without touching a descriptor; text left in
    // partial_ never becomes a line.
    if (!output_) {
        return false;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(output_.get(), buffer, sizeof buffer);
        if (n > 0) {
            partial_.append(buffer, static_cast<std::size_t>(n));
            std::size_t newline;
            while ((newline = partial_.find('\n')) != std::string::npos) {
                lines_.push_back(partial_.substr(0, newline));
                partial_.erase(0, newline + 1);
            }
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return true;
        }
        output_.reset();  // end of output (or an error we cannot fix)
        return false;
    }
}

// lines_ only grows, so the reference stays valid while later calls add to it.
const std::vector<std::string>& ProviderProcess::lines() {
    readAvailable();
    return lines_;
}

// Scans all of lines_ from the start each round, so a line read earlier, even before this call,
// matches; an empty prefix matches the first line. Lines are checked before the open flag so a
// line that came just before the end is still found.
std::optional<std::string> ProviderProcess::waitForLine(std::string_view prefix,
                                                        std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        const bool open = readAvailable();
        for (const std::string& line : lines_) {
            // compare uses at most prefix.size() characters of the line, so a line shorter than
            // the prefix never matches.
            if (line.compare(0, prefix.size(), prefix) == 0) {
                return line;
            }
        }
        if (!open) {
            return std::nullopt;
        }
        // A zero timeout gives one drain and scan, then nullopt.
        const int left = remainingMilliseconds(deadline);
        if (left == 0) {
            return std::nullopt;
        }
        // poll's result is ignored: the next round drains again and recomputes the time left,
        // which covers EINTR and timeouts.
        pollfd readable{output_.get(), POLLIN, 0};
        ::poll(&readable, 1, left);
    }
}

int ProviderProcess::terminate(std::chrono::milliseconds timeout) {
    // After the reap the pid may belong to another process, so repeat calls send no signal.
    if (exited_) {
        return waitStatus_;
    }
    ::kill(pid_, SIGTERM);
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        // WNOHANG returns 0 while the child runs; any error other than EINTR, such as ECHILD, ends
        // the loop with waitStatus_ left as it was.
        const pid_t reaped = ::waitpid(pid_, &waitStatus_, WNOHANG);
        if (reaped == pid_ || (reaped < 0 && errno != EINTR)) {
            break;
        }
        // SIGKILL cannot be caught, so the blocking waitpid that follows returns.
        if (reaped == 0 && Clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &waitStatus_, 0);
            break;
        }
        if (pidfd_) {
            // A pidfd turns readable when the process exits, so this wakes at the exit or the
            // deadline.
            pollfd gone{pidfd_.get(), POLLIN, 0};
            ::poll(&gone, 1, remainingMilliseconds(deadline));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // The last drain keeps lines written before the exit in lines_, which stays readable after the
    // descriptors close.
    exited_ = true;
    readAvailable();
    output_.reset();
    pidfd_.reset();
    return waitStatus_;
}

}  // namespace orvik::test
