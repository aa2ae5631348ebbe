#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/media/unique_fd.h"

namespace orvik::sinktest {

// A program started by a test. It inherits this process's environment (so
// the CMIO_RUNTIME_DIR a test set reaches it); standard input comes from a
// file or /dev/null, standard output goes to a pipe the test reads line by
// line or to a file, standard error to a file or along with standard output.
// A child still running when its object goes is killed and reaped, so no test
// leaves one behind.
//
// Thread rules: one thread uses an object.
class ChildProcess {
public:
    struct Options {
        std::vector<std::string> argv;
        std::string stdinPath;        // empty: /dev/null
        std::string stdoutPath;       // empty: a pipe, read with readLine()
        std::string stderrPath;       // empty: /dev/null
        bool stderrToStdout = false;  // standard error joins standard output
    };

    // Empty with `error` set when the program cannot be started.
    static std::unique_ptr<ChildProcess> spawn(const Options& options, std::string* error);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool signal(int number) const;
    // True while the process has not ended (reaps it when it has).
    bool isRunning();
    // The wait status once the process ended within `timeout`; kept for later calls.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout);
    // The next line of standard output without its newline, when one arrives
    // within `timeout`; empty at end of output or timeout.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout);
    // Everything left on standard output until it closes or `timeout` passes.
    std::string readRest(std::chrono::milliseconds timeout);

private:
    ChildProcess() = default;
    bool reap(int options);

    pid_t pid_ = -1;
    platform::UniqueFD pidfd_;
    platform::UniqueFD stdout_;
    std::string pending_;
    std::optional<int> status_;
};

// The exit code of a wait status, or -1 when the process did not exit normally.
int exitCodeOf(int waitStatus);

}  // namespace orvik::sinktest
