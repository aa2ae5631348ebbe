// Installing and removing through the real extension manager, with the
// application bundle of this build (the real camera extension inside it).
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/sysext/extension_manager_control.h"
#include "tests/frame_pusher/device_tree.h"
#include "tests/orvik_model/model_fixture.h"

namespace orvik::test {
namespace {

namespace sysext = platform::sysext;

// Failure lines are checked only for ending with this text, since the error text before it comes
// from the manager.
const std::string kHint = "The app must run from /Applications and be signed with your Team ID.";
// The extension's identifier: the application's bundle identifier with ".camera" appended.
const std::string kIdentifier = std::string(ORVIK_APP_BUNDLE_ID) + ".camera";

// True when a device named "Quorvane" is among those listDevices returns.
bool cameraListed() {
    for (const DeviceSummary& device : listDevices()) {
        if (device.name == "Quorvane") {
            return true;
        }
    }
    return false;
}

class ModelManagerTest : public ModelFixture {
protected:
    // The bundle path is replaced before any model() call, because the model takes the bundle
    // folder when it is first made.
    void SetUp() override {
        ModelFixture::SetUp();
        const char* build = std::getenv("ORVIK_BUILD_DIR");
        ASSERT_NE(build, nullptr);
        bundlePath_ = std::string(build) + "/QuorvaneCameraOrvik.app";
    }
};

TEST_F(ModelManagerTest, InstallKeepRemove) {
    std::string message;
    platform::foundation::Error error;
    // Developer mode is switched on before the first activation.
    ASSERT_TRUE(sysext::ExtensionManagerControl::setDeveloperMode(true, &message, &error))
        << error.localizedDescription;

    model().submit(true);
    EXPECT_EQ(messages().back(), "Activation requested for " + kIdentifier);
    ASSERT_TRUE(waitForMessage("Camera installed."));
    ASSERT_TRUE(
        waitForDevices([](const auto&) { return cameraListed(); }, std::chrono::seconds(20)));

    // The same version and build again: kept, and the request ends canceled.
    model().submit(true);
    // The second activation of the same version first logs the keep line, then the canceled
    // request's failure.
    ASSERT_TRUE(runMainUntil([&] { return messages().back().rfind("Request failed: ", 0) == 0; }));
    const auto lines = messages();
    // Needs at least the request line, the keep line and the failure line.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 2], std::string("Extension ") + ORVIK_TEST_SHORT_VERSION + " (" +
                                           ORVIK_TEST_BUILD +
                                           ") is already installed; keeping it.");
    EXPECT_EQ(lines.back().substr(lines.back().size() - kHint.size()), kHint);

    model().submit(false);
    ASSERT_TRUE(waitForMessage("Camera removed."));
    EXPECT_TRUE(
        waitForDevices([](const auto&) { return !cameraListed(); }, std::chrono::seconds(20)));

    // Nothing installed: removing fails, with the hint.
    const auto before = messages().size();
    // Deactivating with nothing installed adds two lines: the request and a failure with code 4.
    model().submit(false);
    ASSERT_TRUE(runMainUntil([&] { return messages().size() == before + 2; }));
    EXPECT_EQ(messages().back().rfind("Request failed: OSSystemExtensionErrorDomain 4 ", 0), 0u)
        << messages().back();
    EXPECT_EQ(messages().back().substr(messages().back().size() - kHint.size()), kHint);
}

// Developer mode is not set here; the activation waits for approval, and the camera is not listed
// until approve is called.
TEST_F(ModelManagerTest, FirstActivationWaitsForApproval) {
    model().submit(true);
    ASSERT_TRUE(
        waitForMessage("Needs approval: System Settings › General › Login Items & Extensions › "
                       "Camera Extensions."));
    EXPECT_FALSE(cameraListed());
    std::string message;
    platform::foundation::Error error;
    ASSERT_TRUE(sysext::ExtensionManagerControl::approve(kIdentifier, &message, &error))
        << error.localizedDescription;
    ASSERT_TRUE(waitForMessage("Camera installed."));
    EXPECT_TRUE(
        waitForDevices([](const auto&) { return cameraListed(); }, std::chrono::seconds(20)));
}

// With the manager stopped and ORVIK_SYSEXTD pointing at a missing program, the request fails with
// code 2.
TEST_F(ModelManagerTest, UnreachableManagerIsALogLine) {
    // No manager runs and none can be started.
    manager_->terminate();
    ::setenv("ORVIK_SYSEXTD", (root_ + "/no-such-manager").c_str(), 1);
    model().submit(true);
    EXPECT_EQ(messages().back(), "Activation requested for " + kIdentifier);
    const bool failed = runMainUntil([&] {
        return messages().back().rfind("Request failed: OSSystemExtensionErrorDomain 2 ", 0) == 0;
    });
    ::unsetenv("ORVIK_SYSEXTD");
    ASSERT_TRUE(failed) << messages().back();
    EXPECT_EQ(messages().back().substr(messages().back().size() - kHint.size()), kHint);
}

}  // namespace
}  // namespace orvik::test
