#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "host-app/orvik_model.h"
#include "tests/app_e2e/child_process.h"

namespace orvik::test {

// The model's tests run the platform's main queue on the test's own thread,
// without Qt's event loop. Each test gets private folders: a camera runtime
// folder (CMIO_RUNTIME_DIR), XDG_CONFIG_HOME and XDG_DATA_HOME, and an
// application bundle folder the model looks for its extension in.
class ModelFixture : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The model, made on first use with the bundle folder of this test.
    OrvikModel& model();
    void releaseModel() { model_.reset(); }

    // Runs the main queue until `done` holds or the deadline passes; the
    // result of `done` at the end.
    bool runMainUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Runs the main queue until the log has a line ending with `message`.
    bool waitForMessage(const std::string& message,
                        std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Log lines with their time stamps cut off.
    std::vector<std::string> messages() const;

    // Makes <bundle>/Contents/Library/SystemExtensions/<name> with an info
    // file holding `info` (none when empty).
    std::string addExtensionEntry(const std::string& name, const std::string& info);

    std::string root_;
    std::string bundlePath_;
    // The extension manager every request of the test goes to.
    std::unique_ptr<ChildProcess> manager_;

private:
    std::unique_ptr<OrvikModel> model_;
};

// The text after the time stamp and its two spaces.
std::string messageOf(const std::string& line);

}  // namespace orvik::test
