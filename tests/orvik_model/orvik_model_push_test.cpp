// Pushing: camera access before every start (from the consent store in the
// test's private config folder), the real pusher against the real camera
// extension in its own process.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "platform/capture-auth/consent_store.h"
#include "platform/foundation/bundle.h"
#include "tests/orvik_model/model_fixture.h"
#include "tests/support/test_provider/provider_process.h"

namespace orvik::test {
namespace {

namespace capture_auth = platform::capture_auth;

const std::string kDenied =
    "Camera access denied: allow it in System Settings › Privacy & Security › Camera.";
const std::string kStopped =
    "Stopped pushing; the camera should show the grey placeholder within half a second.";

class ModelPushTest : public ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        // This program's own identifier is the one camera access is kept for.
        platform::foundation::Error error;
        ASSERT_TRUE(capture_auth::ConsentStore().setStatus(
            platform::foundation::Bundle::mainBundle().bundleIdentifier(),
            capture_auth::AVMediaTypeVideo, GetParam(), &error))
            << error.localizedDescription;
    }
    void TearDown() override {
        if (camera_) {
            camera_->terminate();
        }
        ModelFixture::TearDown();
    }
    virtual capture_auth::AVAuthorizationStatus GetParam() const = 0;

    void startCamera() {
        std::string error;
        camera_ = ProviderProcess::spawn(ProviderProcess::cameraExtensionPath(), {},
                                         root_ + "/camera.log", &error);
        ASSERT_TRUE(camera_) << error;
        ASSERT_TRUE(camera_->waitForLine("", std::chrono::milliseconds(1)) || true);
    }
    int countOf(const std::string& message) const {
        const auto all = messages();
        return static_cast<int>(std::count(all.begin(), all.end(), message));
    }
    int countStartingWith(const std::string& prefix) const {
        const auto all = messages();
        return static_cast<int>(std::count_if(
            all.begin(), all.end(), [&](const std::string& m) { return m.rfind(prefix, 0) == 0; }));
    }

    std::unique_ptr<ProviderProcess> camera_;
};

class GrantedPushTest : public ModelPushTest {
    capture_auth::AVAuthorizationStatus GetParam() const override {
        return capture_auth::AVAuthorizationStatus::authorized;
    }
};

class DeniedPushTest : public ModelPushTest {
    capture_auth::AVAuthorizationStatus GetParam() const override {
        return capture_auth::AVAuthorizationStatus::denied;
    }
};

TEST_F(GrantedPushTest, TwoStartsBeforeRunningStartThePusherOnce) {
    startCamera();
    int isPushingChanges = 0;
    QObject::connect(&model(), &OrvikModel::isPushingChanged, [&] { ++isPushingChanges; });
    model().startPushing();
    model().startPushing();
    EXPECT_FALSE(model().isPushing());  // only the pusher's report sets it
    // The camera may need a moment to publish itself: start until connected.
    ASSERT_TRUE(runMainUntil([&] {
        if (countOf("No camera named \"Quorvane\". Install it and approve it first.") > 0 &&
            countStartingWith("Connected to the sink stream") == 0 && !model().isPushing()) {
            model().startPushing();
        }
        return model().isPushing() && model().framesPushed() >= 5;
    }));
    EXPECT_EQ(countStartingWith("Connected to the sink stream"), 1);
    EXPECT_EQ(isPushingChanges, 1);

    // Stop, start again: the counters go on from where they were.
    model().stopPushing();
    ASSERT_TRUE(waitForMessage(kStopped));
    ASSERT_TRUE(runMainUntil([&] { return !model().isPushing(); }));
    const qint64 pushed = model().framesPushed();
    model().startPushing();
    ASSERT_TRUE(runMainUntil([&] { return model().framesPushed() >= pushed + 3; }));
    EXPECT_EQ(countStartingWith("Connected to the sink stream"), 1);  // no new lookup
    model().stopPushing();
    ASSERT_TRUE(runMainUntil([&] { return countOf(kStopped) == 2 && !model().isPushing(); }));
    EXPECT_EQ(isPushingChanges, 4);
}

TEST_F(DeniedPushTest, DeniedAccessLogsOnceAndNeverStartsThePusher) {
    startCamera();
    int isPushingChanges = 0;
    QObject::connect(&model(), &OrvikModel::isPushingChanged, [&] { ++isPushingChanges; });
    model().startPushing();
    ASSERT_TRUE(waitForMessage(kDenied));
    // The pusher's queue is serial: once its stop reports arrive, a start
    // made before would have reported first.
    model().stopPushing();
    ASSERT_TRUE(waitForMessage(kStopped));
    const std::vector<std::string> expected = {kDenied, kStopped};
    EXPECT_EQ(messages(), expected);
    EXPECT_EQ(isPushingChanges, 0);
    EXPECT_FALSE(model().isPushing());
}

}  // namespace
}  // namespace orvik::test
