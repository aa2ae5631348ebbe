#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvik::test {

// How a child ended.
struct ExitStatus {
    bool exited = false;  // by exit(); else by a signal
    int code = -1;        // exit code when exited
    int signal = 0;       // the signal that ended it otherwise
};

// A program started with posix_spawn, in this process's environment. Its
// standard output and error go to files (or are inherited when no path is
// given), so nothing can fill a pipe and block it. Dropping the object kills
// a child that still runs (SIGKILL) and reaps it.
//
// Thread rules: one thread at a time.
class ChildProcess {
public:
    struct Options {
        std::string standardOutput;  // a path; empty: inherited
        std::string standardError;   // a path; empty: inherited
    };

    // argv[0] is the program's path. nullptr with *error when it cannot start.
    static std::unique_ptr<ChildProcess> spawn(const std::vector<std::string>& argv,
                                               const Options& options, std::string* error);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool sendSignal(int signalNumber) const;
    // Waits for the child to end (woken by its pidfd, not by polling); nullopt
    // when it still runs after `timeout`.
    std::optional<ExitStatus> wait(std::chrono::milliseconds timeout);
    bool hasEnded() { return wait(std::chrono::milliseconds(0)).has_value(); }
    // SIGKILL and reap.
    ExitStatus kill();

private:
    explicit ChildProcess(pid_t pid);

    pid_t pid_;
    int pidfd_ = -1;
    std::optional<ExitStatus> status_;
};

// Text of a file (empty when it cannot be read).
std::string readFile(const std::string& path);

}  // namespace orvik::test
