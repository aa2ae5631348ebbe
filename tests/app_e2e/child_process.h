#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace orvik::test {

// A program a test starts and ends: standard output and error go to one file.
// The destructor ends it (SIGTERM, then SIGKILL) and reaps it, also when the
// test fails.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& args, const std::string& outputPath);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool isRunning();
    const std::string& outputPath() const { return outputPath_; }
    std::string output() const;
    // Waits until the output holds `text` (watching the file, no fixed
    // sleeps) or the deadline passes, or the process ended.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout);
    void terminate();

private:
    pid_t pid_ = -1;
    std::string outputPath_;
};

// Runs a program to its end; its exit status (-1 if it could not run or was
// killed) and its standard output.
int runProgram(const std::vector<std::string>& args, std::string* output = nullptr);

std::string readFile(const std::string& path);

// Starts the extension manager of this build (ORVIK_BUILD_DIR) as a child
// of the test, in the folders of the test's environment, and waits until it
// serves its socket; nullptr (and why, in *error) when it does not come up.
// Requests and orvik-ctl calls then reach this one instead of starting
// their own, so the test knows the process to end.
std::unique_ptr<ChildProcess> startExtensionManager(const std::string& folder, std::string* error);

// Ends the process whose id a pid file holds (SIGTERM, SIGKILL after ten
// seconds) and waits for its end: for processes a test caused to start but
// did not start itself, such as the extension manager that the client
// library starts (its lock file in the runtime folder holds its pid).
void endProcessInPidFile(const std::string& path);

}  // namespace orvik::test
