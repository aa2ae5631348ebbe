// A manager killed at the worst moments: the next one starts from a sound
// state (no half installation, no stale socket, one copy of the extension).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "platform/sysext/extension_manager_control.h"
#include "platform/sysext/os_system_extension_error.h"
#include "tests/camera_process/camera_process.h"
#include "tests/sysext/manager_fixture.h"

namespace orvik::test {
namespace {

namespace fs = std::filesystem;
using namespace platform::sysext;
using namespace std::chrono_literals;

bool isStopped(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'T';
}

std::vector<std::string> leftovers(const std::string& root) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root, ec)) {
        const std::string name = entry.path().filename().string();
        if (name[0] == '.') {
            names.push_back(name);
        }
    }
    return names;
}

class RecoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string message;
        platform::foundation::Error error;
        ASSERT_TRUE(ExtensionManagerControl::setDeveloperMode(true, &message, &error))
            << error.localizedDescription;
    }

    void install(const std::string& shortVersion, const std::string& build) {
        auto delegate = submitActivation(
            env.makeAppBundle("App" + shortVersion + "-" + build, shortVersion, build));
        ASSERT_TRUE(delegate->waitForEnd());
        ASSERT_EQ(delegate->events().back(), "finished 0");
    }

    // Starts a manager that stops itself at `point` during the request that
    // `submit` makes, kills it there, and expects the request to fail as the
    // manager went away. Callers wrap it in ASSERT_NO_FATAL_FAILURE: a test
    // that went on after a failure here would ask a stopped manager.
    void killManagerAt(const char* point,
                       const std::function<std::shared_ptr<RecordingDelegate>()>& submit) {
        env.stopManager();
        // The next manager starts with the fault point in its environment.
        ::setenv("ORVIK_SYSEXTD_STOP_AT", point, 1);
        ExtensionManagerState state;
        platform::foundation::Error error;
        const bool started = ExtensionManagerControl::list(&state, &error);
        ::unsetenv("ORVIK_SYSEXTD_STOP_AT");
        ASSERT_TRUE(started) << error.localizedDescription;
        auto delegate = submit();
        std::optional<pid_t> manager;
        ASSERT_TRUE(waitFor(
            [&] {
                manager = env.managerPid();
                return manager && isStopped(*manager);
            },
            60s))
            << "the manager never reached " << point;
        ASSERT_EQ(::kill(*manager, SIGKILL), 0);
        ASSERT_TRUE(delegate->waitForEnd());
        ASSERT_TRUE(delegate->error());
        EXPECT_EQ(delegate->error()->code, OSSystemExtensionErrorManagerUnavailable);
        ASSERT_TRUE(waitFor([&] { return ::kill(*manager, 0) != 0; }, 30s));
    }

    ManagerEnvironment env;
};

TEST_F(RecoveryTest, KilledMidCopyLeavesNothingHalfInstalled) {
    const std::string app = env.makeAppBundle("Camera", "1.0", "5");
    ASSERT_NO_FATAL_FAILURE(killManagerAt("copy", [&] { return submitActivation(app); }));
    EXPECT_FALSE(leftovers(env.installRoot()).empty());  // the staging folder it died in

    // A fresh manager (started by the next call) clears it away.
    EXPECT_FALSE(statusOf(kCameraIdentifier));
    EXPECT_EQ(leftovers(env.installRoot()), std::vector<std::string>{});
    EXPECT_TRUE(env.extensionProcesses().empty());

    auto again = submitActivation(app);
    ASSERT_TRUE(again->waitForEnd());
    EXPECT_EQ(again->events().back(), "finished 0");
    EXPECT_TRUE(waitForCameraListed());
    EXPECT_EQ(env.extensionProcesses().size(), 1u);
}

TEST_F(RecoveryTest, KilledMidReplacementKeepsTheOldInstallation) {
    ASSERT_NO_FATAL_FAILURE(install("1.0", "5"));
    const std::string newer = env.makeAppBundle("Newer", "1.0", "6");
    ASSERT_NO_FATAL_FAILURE(killManagerAt("swap", [&] { return submitActivation(newer); }));
    EXPECT_FALSE(
        fs::exists(env.installRoot() + "/" + kCameraIdentifier));  // moved aside when it died

    const auto status = statusOf(kCameraIdentifier);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->bundleVersion, "5");
    EXPECT_EQ(leftovers(env.installRoot()), std::vector<std::string>{});
    EXPECT_TRUE(waitForCameraListed());
    EXPECT_EQ(env.extensionProcesses().size(), 1u);
}

// A manager killed between writing a temporary copy of its settings or of
// the autostart entry and renaming it: the next one removes the copies, and
// only those.
TEST_F(RecoveryTest, TemporaryFilesOfAKilledManagerAreRemovedAtTheNextStart) {
    ASSERT_NO_FATAL_FAILURE(install("1.0", "5"));
    env.stopManager();
    const std::string autostart = env.autostartPath();
    const std::string settings = env.folder() + "/config/orvik/system-extensions.json";
    const std::vector<std::string> stale = {autostart + ".tmp-4194301", settings + ".tmp-4194302"};
    const std::vector<std::string> others = {autostart + ".tmp-notapid",
                                             env.folder() + "/config/autostart/x.desktop.tmp-12"};
    for (const auto& path : stale) {
        std::ofstream(path) << "half";
    }
    for (const auto& path : others) {
        std::ofstream(path) << "not ours";
    }
    ASSERT_TRUE(statusOf(kCameraIdentifier));  // a fresh manager
    for (const auto& path : stale) {
        EXPECT_FALSE(fs::exists(path)) << path;
    }
    for (const auto& path : others) {
        EXPECT_TRUE(fs::exists(path)) << path;
    }
    EXPECT_TRUE(fs::exists(autostart));
    EXPECT_TRUE(fs::exists(settings));
}

TEST_F(RecoveryTest, KilledManagerTakesItsExtensionAlongAndTheNextRunsItOnce) {
    ASSERT_NO_FATAL_FAILURE(install("1.0", "5"));
    ASSERT_TRUE(waitForCameraListed());
    const auto before = statusOf(kCameraIdentifier);
    ASSERT_TRUE(before && before->pid > 0);
    // Killed in the middle of a request that waits for approval.
    std::string message;
    platform::foundation::Error error;
    ASSERT_TRUE(ExtensionManagerControl::setDeveloperMode(false, &message, &error))
        << error.localizedDescription;
    const std::string other = env.folder() + "/other/Other.systemextension";
    env.makeExtensionBundle(other, "org.example.other", "1", "1",
                            CameraProcess::buildPath("camera-extension/QuorvaneOrvikCamera"));
    auto pending = submitActivation(other, true, "org.example.other");
    ASSERT_TRUE(pending->waitForEvent("approval"));
    const auto manager = env.managerPid();
    ASSERT_TRUE(manager);
    ASSERT_EQ(::kill(*manager, SIGKILL), 0);
    ASSERT_TRUE(pending->waitForEnd());
    EXPECT_EQ(pending->error()->code, OSSystemExtensionErrorManagerUnavailable);
    // PR_SET_PDEATHSIG: the extension does not outlive its manager.
    EXPECT_TRUE(waitFor(
        [&] {
            return ::kill(static_cast<pid_t>(before->pid), 0) != 0 ||
                   env.extensionProcesses().empty();
        },
        30s));

    const auto after = statusOf(kCameraIdentifier);  // a fresh manager
    ASSERT_TRUE(after);
    EXPECT_TRUE(waitForCameraListed());
    EXPECT_EQ(env.extensionProcesses().size(), 1u);
    EXPECT_FALSE(fs::exists(env.installRoot() + "/org.example.other"));
}

// A corrupt settings file is set aside with the approvals in it: the
// installed camera is then not approved and does not run. What the manager
// reports must say so, and either way a person would recover must start
// it: approving it, or activating it again (which asks for the approval).
TEST_F(RecoveryTest, AfterCorruptSettingsTheStateIsTrueAndTheCameraCanBeStartedAgain) {
    ASSERT_NO_FATAL_FAILURE(install("1.0", "1"));
    ASSERT_TRUE(waitForCameraListed());
    const std::string app = env.folder() + "/apps/App1.0-1.app";
    for (const std::string way : {"approve", "activate"}) {
        SCOPED_TRACE(way);
        env.stopManager();
        ASSERT_TRUE(waitForCameraGone());
        std::ofstream(env.folder() + "/config/orvik/system-extensions.json") << "{not json";
        const auto listed = statusOf(kCameraIdentifier);  // starts a manager
        ASSERT_TRUE(listed);
        EXPECT_EQ(listed->state, "not approved");
        EXPECT_TRUE(env.extensionProcesses().empty());
        const std::string log = readFile(env.folder() + "/state/orvik/sysext/orvik-sysextd.log");
        EXPECT_NE(log.find("orvik-ctl extensions approve " + kCameraIdentifier), std::string::npos)
            << log;
        if (way == "approve") {
            std::string message;
            platform::foundation::Error error;
            ASSERT_TRUE(ExtensionManagerControl::approve(kCameraIdentifier, &message, &error))
                << message << error.localizedDescription;
            EXPECT_NE(message.find("started"), std::string::npos) << message;
        } else {
            auto again = submitActivation(app);
            ASSERT_TRUE(again->waitForEvent("approval")) << testing::PrintToString(again->events());
            std::string message;
            platform::foundation::Error error;
            ASSERT_TRUE(ExtensionManagerControl::approve(kCameraIdentifier, &message, &error))
                << message << error.localizedDescription;
            ASSERT_TRUE(again->waitForEnd());
            EXPECT_EQ(again->events().back(), "finished 0");
        }
        EXPECT_TRUE(waitForCameraListed());
        const auto running = statusOf(kCameraIdentifier);
        ASSERT_TRUE(running);
        EXPECT_EQ(running->state, "running");
    }
}

}  // namespace
}  // namespace orvik::test
