#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/sink_process/child_process.h"
#include "tests/sink_process/extension_process.h"

namespace orvik::sinktest {

// A test against the real camera extension, started before each test; its
// log is printed when the test failed. Subclasses drop their own clients
// before TearDown() ends the camera. Also runs orvik-feed against it.
class ExtensionTest : public testing::Test {
protected:
    // `deadline`: how long waitForLine() waits for a line.
    explicit ExtensionTest(std::chrono::milliseconds deadline) : deadline_(deadline) {}

    void SetUp() override {
        std::string error;
        extension = ExtensionProcess::start(&error);
        ASSERT_TRUE(extension) << error;
    }

    void TearDown() override {
        if (HasFailure() && extension) {
            std::printf("---- camera extension log ----\n%s\n", extension->logText().c_str());
        }
        extension.reset();
    }

    // orvik-feed with `arguments`, its standard error on the pipe that
    // readLine() reads; standard input from stdinPath (empty: /dev/null).
    static std::unique_ptr<ChildProcess> startFeed(const std::vector<std::string>& arguments,
                                                   const std::string& stdinPath = "") {
        ChildProcess::Options options;
        options.argv = {ExtensionProcess::buildPath("tools/feed/orvik-feed")};
        options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
        options.stdinPath = stdinPath;
        options.stderrToStdout = true;
        std::string error;
        auto child = ChildProcess::spawn(options, &error);
        EXPECT_TRUE(child) << error;
        return child;
    }

    // Waits for a line of the child's output that contains `text`; the lines
    // read on the way are appended to `seen`.
    bool waitForLine(ChildProcess& child, const std::string& text, std::string* seen) const {
        const auto deadline = std::chrono::steady_clock::now() + deadline_;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto line = child.readLine(std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()));
            if (!line) {
                return false;
            }
            *seen += *line + "\n";
            if (line->find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    std::unique_ptr<ExtensionProcess> extension;

private:
    std::chrono::milliseconds deadline_;
};

}  // namespace orvik::sinktest
