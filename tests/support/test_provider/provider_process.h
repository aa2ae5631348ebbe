#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/media/unique_fd.h"

namespace orvik::test {

// A camera provider started by a test: the test provider program or the real
// camera extension, in its own process. It inherits the test's environment,
// so set CMIO_RUNTIME_DIR before spawning. Its standard output comes back
// through a pipe, line by line; its standard error goes to a file (the
// extension's log), so a failing test can show it.
//
// Waits never sleep for a fixed time: they poll the pipe or the process's
// pidfd until something happens or the deadline passes.
//
// Thread rules: one thread at a time.
class ProviderProcess {
public:
    using Clock = std::chrono::steady_clock;

    // The orvik-test-provider program of this build.
    static std::string testProviderPath();
    // The camera extension of this build: $ORVIK_BUILD_DIR/camera-extension/
    // QuorvaneOrvikCamera when the variable is set, else the one built with
    // these tests.
    static std::string cameraExtensionPath();

    // Starts `program` with `arguments`; nullptr (and a reason in `error`)
    // when it cannot be started.
    static std::unique_ptr<ProviderProcess> spawn(const std::string& program,
                                                  const std::vector<std::string>& arguments,
                                                  const std::string& stderrPath,
                                                  std::string* error = nullptr);
    // Starts the test provider and waits for its "ready" line.
    static std::unique_ptr<ProviderProcess> spawnTestProvider(
        const std::vector<std::string>& arguments, const std::string& stderrPath,
        std::chrono::milliseconds timeout, std::string* error = nullptr);

    ~ProviderProcess();
    ProviderProcess(const ProviderProcess&) = delete;
    ProviderProcess& operator=(const ProviderProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Every complete output line so far (reads what waits in the pipe first).
    const std::vector<std::string>& lines();
    // The first line that starts with `prefix`, waiting for it until the
    // deadline or the end of the output.
    std::optional<std::string> waitForLine(std::string_view prefix,
                                           std::chrono::milliseconds timeout);

    // SIGTERM, then waits up to `timeout` for the exit (SIGKILL after that).
    // Returns the wait status; later calls return the same.
    int terminate(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool hasExited() const { return exited_; }

private:
    ProviderProcess(pid_t pid, platform::UniqueFD output, platform::UniqueFD pidfd);
    // Reads what is in the pipe; false at end of output.
    bool readAvailable();

    pid_t pid_;
    platform::UniqueFD output_;
    platform::UniqueFD pidfd_;
    std::string partial_;
    std::vector<std::string> lines_;
    bool exited_ = false;
    int waitStatus_ = 0;
};

}  // namespace orvik::test
