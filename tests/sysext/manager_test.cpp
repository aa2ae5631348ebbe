// The extension manager as real processes: orvik-sysextd started by the
// client library, the real camera extension inside bundles in a private
// folder, the camera seen through the camera client library.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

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

void setDeveloperMode(bool enabled) {
    std::string message;
    std::string error;
    ASSERT_TRUE(ExtensionManagerControl::setDeveloperMode(enabled, &message, &error)) << error;
}

// Runs an activation to its end and expects it to finish with result 0.
void activateAndExpectSuccess(const std::string& app) {
    auto delegate = submitActivation(app);
    ASSERT_TRUE(delegate->waitForEnd());
    ASSERT_EQ(delegate->events().back(), "finished 0")
        << (delegate->error() ? delegate->error()->localizedDescription : "");
}

class ManagerTest : public ::testing::Test {
protected:
    ManagerEnvironment env;
};

TEST_F(ManagerTest, DeveloperModeInstallsRunsAndRemovesTheCamera) {
    setDeveloperMode(true);
    const std::string app = env.makeAppBundle("Camera", "1.0", "5");
    auto delegate = submitActivation(app);
    ASSERT_TRUE(delegate->waitForEnd());
    EXPECT_EQ(delegate->events(), std::vector<std::string>{"finished 0"});
    EXPECT_TRUE(delegate->allOnQueue());
    ASSERT_TRUE(waitForCameraListed()) << env.extensionLog(kCameraIdentifier);

    const auto status = statusOf(kCameraIdentifier);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, "running");
    EXPECT_EQ(status->bundleShortVersion, "1.0");
    EXPECT_EQ(status->bundleVersion, "5");
    EXPECT_TRUE(fs::exists(env.installRoot() + "/" + kCameraIdentifier + "/Contents/Info.json"));
    EXPECT_TRUE(fs::exists(env.autostartPath()));
    EXPECT_EQ(env.extensionProcesses().size(), 1u);

    auto removal = submitDeactivation();
    ASSERT_TRUE(removal->waitForEnd());
    EXPECT_EQ(removal->events(), std::vector<std::string>{"finished 0"});
    EXPECT_TRUE(waitForCameraGone());
    EXPECT_FALSE(fs::exists(env.installRoot() + "/" + kCameraIdentifier));
    EXPECT_FALSE(fs::exists(env.autostartPath()));
    EXPECT_TRUE(env.extensionProcesses().empty());
    EXPECT_FALSE(statusOf(kCameraIdentifier));

    // What is not installed cannot be removed.
    auto again = submitDeactivation();
    ASSERT_TRUE(again->waitForEnd());
    ASSERT_TRUE(again->error());
    EXPECT_EQ(again->error()->domain, OSSystemExtensionErrorDomain);
    EXPECT_EQ(again->error()->code, OSSystemExtensionErrorExtensionNotFound);
    EXPECT_NE(again->error()->localizedDescription.find("is installed"), std::string::npos);
}

TEST_F(ManagerTest, FirstActivationWaitsForApprovalThenRuns) {
    const std::string app = env.makeAppBundle("Camera", "1.0", "5");
    auto delegate = submitActivation(app);
    ASSERT_TRUE(delegate->waitForEvent("approval"));
    const auto waiting = statusOf(kCameraIdentifier);
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->state, "waiting for approval");
    EXPECT_FALSE(cameraListed());
    EXPECT_FALSE(fs::exists(env.installRoot() + "/" + kCameraIdentifier));

    std::string message;
    std::string error;
    ASSERT_TRUE(ExtensionManagerControl::approve(kCameraIdentifier, &message, &error)) << error;
    ASSERT_TRUE(delegate->waitForEnd());
    EXPECT_EQ(delegate->events(), (std::vector<std::string>{"approval", "finished 0"}));
    EXPECT_TRUE(waitForCameraListed()) << env.extensionLog(kCameraIdentifier);

    // Approving what waits for nothing is refused.
    EXPECT_FALSE(ExtensionManagerControl::approve("org.example.nothing", &message, &error));
    EXPECT_NE(error.find("waiting for approval"), std::string::npos);
}

TEST_F(ManagerTest, ReplacementFollowsTheDelegatesAnswer) {
    struct Case {
        const char* name;
        const char* shortVersion;
        const char* build;
        bool replaced;
    };
    const Case cases[] = {
        {"same version and build", "1.0", "5", false},
        {"another build", "1.0", "6", true},
        {"an older version", "0.9", "5", true},
    };
    setDeveloperMode(true);
    activateAndExpectSuccess(env.makeAppBundle("Installed", "1.0", "5"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(waitForCameraListed());
        const auto before = statusOf(kCameraIdentifier);
        ASSERT_TRUE(before && before->state == "running");
        auto delegate = submitActivation(env.makeAppBundle(
            std::string("New") + c.build + c.shortVersion, c.shortVersion, c.build));
        ASSERT_TRUE(delegate->waitForEnd());
        const std::string question =
            "replace 1.0 (5) -> " + std::string(c.shortVersion) + " (" + c.build + ")";
        const auto after = statusOf(kCameraIdentifier);
        ASSERT_TRUE(after);
        if (c.replaced) {
            EXPECT_EQ(delegate->events(), (std::vector<std::string>{question, "finished 0"}));
            EXPECT_EQ(after->bundleShortVersion, c.shortVersion);
            EXPECT_EQ(after->bundleVersion, c.build);
            EXPECT_NE(after->pid, before->pid);
            EXPECT_NE(::kill(static_cast<pid_t>(before->pid), 0), 0);  // the old process is gone
        } else {
            EXPECT_EQ(
                delegate->events(),
                (std::vector<std::string>{
                    question, "failed " + std::to_string(OSSystemExtensionErrorRequestCanceled)}));
            EXPECT_NE(delegate->error()->localizedDescription.find("request canceled"),
                      std::string::npos);
            EXPECT_EQ(after->pid, before->pid);  // untouched
            EXPECT_EQ(after->state, "running");
        }
        ASSERT_TRUE(waitForCameraListed());
        EXPECT_EQ(env.extensionProcesses().size(), 1u);
        // Back to 1.0 (5) for the next row.
        if (c.replaced) {
            activateAndExpectSuccess(env.makeAppBundle("Installed", "1.0", "5"));
        }
    }
}

TEST_F(ManagerTest, KilledExtensionIsRestartedAndListedAgain) {
    setDeveloperMode(true);
    activateAndExpectSuccess(env.makeAppBundle("Camera", "1.0", "5"));
    ASSERT_TRUE(waitForCameraListed());
    const auto before = statusOf(kCameraIdentifier);
    ASSERT_TRUE(before && before->pid > 0);
    ASSERT_EQ(::kill(static_cast<pid_t>(before->pid), SIGKILL), 0);
    ASSERT_TRUE(waitFor(
        [&] {
            const auto now = statusOf(kCameraIdentifier);
            return now && now->state == "running" && now->pid != before->pid;
        },
        60s));
    EXPECT_TRUE(waitForCameraListed());
    const auto after = statusOf(kCameraIdentifier);
    EXPECT_GE(after->restarts, 1);
    EXPECT_EQ(env.extensionProcesses().size(), 1u);
    EXPECT_NE(
        readFile(env.folder() + "/state/orvik/sysext/orvik-sysextd.log").find("restarting it in"),
        std::string::npos);
}

TEST_F(ManagerTest, InstallThenRemoveSubmittedTogetherRunInOrder) {
    setDeveloperMode(true);
    const std::string app = env.makeAppBundle("Camera", "1.0", "5");
    auto install = submitActivation(app);
    auto remove = submitDeactivation();
    ASSERT_TRUE(install->waitForEnd());
    ASSERT_TRUE(remove->waitForEnd());
    EXPECT_EQ(install->events(), std::vector<std::string>{"finished 0"});
    EXPECT_EQ(remove->events(), std::vector<std::string>{"finished 0"});
    EXPECT_FALSE(fs::exists(env.installRoot() + "/" + kCameraIdentifier));
    EXPECT_TRUE(waitFor([&] { return env.extensionProcesses().empty(); }, 30s));
}

// Each fault of a bundle ends the request with its own clear error, and
// leaves the installed camera running.
TEST_F(ManagerTest, FaultyBundlesFailWithClearErrors) {
    setDeveloperMode(true);
    activateAndExpectSuccess(env.makeAppBundle("Good", "1.0", "5"));
    ASSERT_TRUE(waitForCameraListed());
    const auto installed = statusOf(kCameraIdentifier);

    struct Case {
        const char* name;
        std::function<void(const std::string& extension)> damage;
        long code;
        const char* says;
    };
    const Case cases[] = {
        {"corrupt info file",
         [](const std::string& e) { std::ofstream(e + "/Contents/Info.json") << "{\"CFBundle"; },
         OSSystemExtensionErrorInvalidInfoFile, "is corrupt"},
        {"no info file", [](const std::string& e) { fs::remove(e + "/Contents/Info.json"); },
         OSSystemExtensionErrorInvalidInfoFile, "has no info file"},
        {"unreadable info file",
         [](const std::string& e) {
             fs::remove(e + "/Contents/Info.json");
             fs::create_directory(e + "/Contents/Info.json");
         },
         OSSystemExtensionErrorUnreadableBundle, "cannot be read"},
        {"missing executable",
         [](const std::string& e) { fs::remove(e + "/Contents/MacOS/QuorvaneOrvikCamera"); },
         OSSystemExtensionErrorMissingExecutable, "is missing"},
        {"executable not executable",
         [](const std::string& e) {
             ::chmod((e + "/Contents/MacOS/QuorvaneOrvikCamera").c_str(), 0644);
         },
         OSSystemExtensionErrorMissingExecutable, "not an executable"},
        {"no extension folder",
         [](const std::string& e) { fs::remove_all(fs::path(e).parent_path()); },
         OSSystemExtensionErrorExtensionNotFound, "no extension folder"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string app = env.makeAppBundle("Bad" + std::to_string(n++), "2.0", "9");
        c.damage(ManagerEnvironment::extensionBundlePath(app));
        auto delegate = submitActivation(app);
        ASSERT_TRUE(delegate->waitForEnd());
        ASSERT_TRUE(delegate->error());
        EXPECT_EQ(delegate->error()->domain, OSSystemExtensionErrorDomain);
        EXPECT_EQ(delegate->error()->code, c.code);
        EXPECT_NE(delegate->error()->localizedDescription.find(c.says), std::string::npos)
            << delegate->error()->localizedDescription;
    }
    // An extension bundle named directly whose identifier is another one.
    const std::string other = env.folder() + "/other/Other.systemextension";
    env.makeExtensionBundle(other, "org.example.other", "1", "1",
                            CameraProcess::buildPath("camera-extension/QuorvaneOrvikCamera"));
    auto delegate = submitActivation(other, true);
    ASSERT_TRUE(delegate->waitForEnd());
    ASSERT_TRUE(delegate->error());
    EXPECT_EQ(delegate->error()->code, OSSystemExtensionErrorExtensionMissingIdentifier);

    const auto after = statusOf(kCameraIdentifier);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->pid, installed->pid);
    EXPECT_EQ(after->bundleVersion, "5");
    EXPECT_TRUE(cameraListed());
}

TEST_F(ManagerTest, AFullDiskFailsTheInstallAndKeepsWhatWasInstalled) {
    setDeveloperMode(true);
    activateAndExpectSuccess(env.makeAppBundle("Installed", "1.0", "5"));
    ASSERT_TRUE(waitForCameraListed());
    const auto installed = statusOf(kCameraIdentifier);
    const std::string newer = env.makeAppBundle("Newer", "1.0", "6");
    // A manager whose files may not grow past 64 KiB: writing the new copy
    // fails as it would on a full disk.
    env.stopManager();
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = 64 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto restarted = statusOf(kCameraIdentifier);  // starts it, with the limit
    ::setrlimit(RLIMIT_FSIZE, &old);
    ASSERT_TRUE(restarted);

    auto delegate = submitActivation(newer);
    ASSERT_TRUE(delegate->waitForEnd());
    ASSERT_TRUE(delegate->error());
    EXPECT_EQ(delegate->error()->code, OSSystemExtensionErrorInstallFailed);
    EXPECT_NE(delegate->error()->localizedDescription.find("File too large"), std::string::npos)
        << delegate->error()->localizedDescription;
    EXPECT_NE(delegate->error()->localizedDescription.find("Nothing installed was changed"),
              std::string::npos);
    const auto after = statusOf(kCameraIdentifier);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->bundleVersion, "5");
    EXPECT_EQ(after->state, "running");
    EXPECT_TRUE(waitForCameraListed());
    for (const auto& entry : fs::directory_iterator(env.installRoot())) {
        EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();  // no staging left
    }
}

TEST_F(ManagerTest, InvalidIdentifiersAreRefused) {
    for (const char* identifier : {"../../etc", "a/b", "", ".hidden", "two..dots"}) {
        SCOPED_TRACE(identifier);
        auto removal = submitDeactivation(identifier);
        ASSERT_TRUE(removal->waitForEnd());
        ASSERT_TRUE(removal->error());
        EXPECT_EQ(removal->error()->code, OSSystemExtensionErrorInvalidIdentifier);
        auto activation =
            submitActivation(env.makeAppBundle("Camera", "1.0", "5"), false, identifier);
        ASSERT_TRUE(activation->waitForEnd());
        ASSERT_TRUE(activation->error());
        EXPECT_EQ(activation->error()->code, OSSystemExtensionErrorInvalidIdentifier);
    }
}

TEST_F(ManagerTest, UnwritableInstallRootFailsTheRequestCleanly) {
    setDeveloperMode(true);
    // A file where the install folder should be: nothing can be made there.
    fs::create_directories(env.folder() + "/data/orvik");
    std::ofstream(env.installRoot()) << "in the way\n";
    auto delegate = submitActivation(env.makeAppBundle("Camera", "1.0", "5"));
    ASSERT_TRUE(delegate->waitForEnd());
    ASSERT_TRUE(delegate->error());
    EXPECT_EQ(delegate->error()->code, OSSystemExtensionErrorInstallFailed);
    EXPECT_NE(delegate->error()->localizedDescription.find("install folder"), std::string::npos)
        << delegate->error()->localizedDescription;
    EXPECT_TRUE(env.extensionProcesses().empty());
    EXPECT_FALSE(fs::exists(env.autostartPath()));
}

}  // namespace
}  // namespace orvik::test
