/*
 * Sets up each model test in a throwaway directory tree and starts an extension manager for it,
 * then drives the main dispatch queue until conditions hold or time runs out. A global environment
 * first starts the camera client and camera access libraries once, so their threads exist before
 * any test runs. messages() strips each model log line to its text, and waitForMessage and
 * TearDown both read that list through runMainUntil. TearDown waits until every request the log
 * shows has ended before dropping the model and ending the manager and any extension process named
 * in the lock file.
 */
#include "tests/orvik_model/model_fixture.h"

#include <poll.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>

#include "platform/capture-auth/av_capture_device.h"
#include "platform/dispatch/queue.h"
#include "tests/app_e2e/child_process.h"
#include "tests/frame_pusher/device_tree.h"

namespace fs = std::filesystem;
namespace dispatch = platform::dispatch;

namespace orvik::test {

namespace {

// The camera client library and camera access each start a thread of their
// own (with its fds) on first use and keep it for the process: start both
// before the first test counts fds.
class LibraryThreadsEnvironment : public testing::Environment {
public:
    // Points the runtime and config directories at a temporary directory, triggers both libraries,
    // waits for the access answer, then removes the directory; each test later sets its own.
    void SetUp() override {
        char pattern[] = "/tmp/orvik-model-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        ::setenv("CMIO_RUNTIME_DIR", pattern, 1);
        ::setenv("XDG_CONFIG_HOME", pattern, 1);
        listDevices();
        std::promise<bool> answered;
        platform::capture_auth::AVCaptureDevice::requestAccessForMediaType(
            platform::capture_auth::AVMediaTypeVideo,
            [&](bool granted) { answered.set_value(granted); });
        // Waiting matters here: the callback captures answered by reference, so returning first
        // would leave it dangling.
        answered.get_future().wait();
        std::error_code ignored;
        fs::remove_all(pattern, ignored);
    }
};

// gtest takes ownership of the environment; the variable exists only to force registration during
// static initialization.
[[maybe_unused]] testing::Environment* const libraryThreadsEnvironment =
    testing::AddGlobalTestEnvironment(new LibraryThreadsEnvironment);

}  // namespace

// Returns what follows the first double space, or an empty string if there is none; for example
// "[info]  Camera installed." gives "Camera installed.".
std::string messageOf(const std::string& line) {
    const auto gap = line.find("  ");
    return gap == std::string::npos ? std::string() : line.substr(gap + 2);
}

void ModelFixture::SetUp() {
    char pattern[] = "/tmp/orvik-model-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    // The state directory is named in XDG_STATE_HOME below but is not created here.
    for (const char* sub : {"/runtime", "/config", "/data", "/App.app/Contents"}) {
        fs::create_directories(root_ + sub);
    }
    // The runtime directory is limited to its owner (owner_all, that is 0700).
    fs::permissions(root_ + "/runtime", fs::perms::owner_all);
    ::setenv("CMIO_RUNTIME_DIR", (root_ + "/runtime").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root_ + "/state").c_str(), 1);
    bundlePath_ = root_ + "/App.app";
    std::string error;
    manager_ = startExtensionManager(root_, &error);
    ASSERT_TRUE(manager_) << error;
}

void ModelFixture::TearDown() {
    // Every request the model submitted ends before the test does, so the
    // extension manager it started is known (and ended) below.
    if (model_) {
        // Counts the current log messages matching pred, rereading the log on each call.
        const auto count = [this](auto pred) {
            const auto all = messages();
            return std::count_if(all.begin(), all.end(), pred);
        };
        const auto requests = count(
            [](const std::string& m) { return m.find(" requested for ") != std::string::npos; });
        // Waits until there are at least as many ending messages (a failure, an install, a
        // removal, a finish or a deferred finish) as request messages.
        runMainUntil([&] {
            return count([](const std::string& m) {
                       return m.rfind("Request failed: ", 0) == 0 || m == "Camera installed." ||
                              m == "Camera removed." || m.rfind("Finished with result", 0) == 0 ||
                              m == "Will finish after a reboot.";
                   }) >= requests;
        });
    }
    model_.reset();
    // Jobs the model left behind find no model and do nothing.
    dispatch::drainMainQueue();
    // The manager stops the extensions it runs. Should another one have been
    // started after all (ours gone), its pid is in the lock file.
    if (manager_) {
        manager_->terminate();
    }
    // Ends the process whose pid sits in the lock file, if there is one.
    endProcessInPidFile(root_ + "/runtime/sysextd.lock");
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

OrvikModel& ModelFixture::model() {
    if (!model_) {
        // Created on first call rather than in SetUp; while it is absent, messages() is empty and
        // TearDown skips the wait.
        model_ = std::make_unique<OrvikModel>(bundlePath_, nullptr);
    }
    return *model_;
}

bool ModelFixture::runMainUntil(const std::function<bool()>& done,
                                std::chrono::milliseconds timeout) {
    // Drains, checks, then sleeps on the main queue's wake-up fd for at most 100 ms at a time.
    // With a 250 ms timeout and nothing arriving, that gives polls of about 100, 100 and 50 ms,
    // and after the deadline done() gets one last check.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        dispatch::drainMainQueue();
        if (done()) {
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return done();
        }
        // poll returns early when work is queued for the main queue; its result is ignored because
        // the loop rechecks anyway.
        pollfd wake{dispatch::mainQueueWakeupFd(), POLLIN, 0};
        ::poll(&wake, 1, static_cast<int>(std::min<long>(left.count(), 100)));
    }
}

bool ModelFixture::waitForMessage(const std::string& message, std::chrono::milliseconds timeout) {
    return runMainUntil(
        [&] {
            // Matches the whole stripped message exactly, not a prefix.
            for (const std::string& m : messages()) {
                if (m == message) {
                    return true;
                }
            }
            return false;
        },
        timeout);
}

std::vector<std::string> ModelFixture::messages() const {
    std::vector<std::string> result;
    if (model_) {
        for (const QString& line : model_->log()) {
            result.push_back(messageOf(line.toStdString()));
        }
    }
    return result;
}

std::string ModelFixture::addExtensionEntry(const std::string& name, const std::string& info) {
    const std::string path = bundlePath_ + "/Contents/Library/SystemExtensions/" + name;
    fs::create_directories(path + "/Contents/MacOS");
    if (!info.empty()) {
        // Info.json is written only when info is non-empty, so an empty string gives an entry
        // without one.
        std::ofstream(path + "/Contents/Info.json") << info;
    }
    return path;
}

}  // namespace orvik::test
