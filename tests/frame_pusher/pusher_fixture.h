#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host-app/frame_pusher.h"
#include "tests/frame_pusher/event_recorder.h"
#include "tests/support/test_provider/provider_process.h"

namespace orvik::test {

// The messages the pusher reports, as its users read them.
inline const std::string kNoCameraMessage =
    "No camera named \"Quorvane\". Install it and approve it first.";
inline const std::string kStoppedMessage =
    "Stopped pushing; the camera should show the grey placeholder within half a second.";
inline const std::string kCameraGoneMessage =
    "The camera went away; stopped pushing. Start again once it is back.";
inline std::string connectedMessage(int capacity) {
    return "Connected to the sink stream (capacity " + std::to_string(capacity) + ").";
}

// Gives each test a camera service of its own: a fresh CMIO_RUNTIME_DIR (set
// in this process and inherited by every provider it starts), providers that
// end with the test, and a pusher whose events are recorded.
class PusherFixture : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the test provider with these arguments and waits until this
    // process lists its devices after those of the providers started before,
    // so devices appear in start order. nullptr (with a test failure) when it
    // does not come up.
    ProviderProcess* startTestProvider(const std::vector<std::string>& arguments);
    // Starts the camera extension and waits for its camera.
    ProviderProcess* startCameraExtension();

    // The pusher, made on first use with `hooks_`.
    FramePusher& pusher();
    // Waits until every block queued on the pusher's queue so far has run, so
    // everything those blocks report is in the recorder.
    void settlePusher();
    // Lines of every provider's output that start with `prefix`.
    std::vector<std::string> providerLines(const std::string& prefix);

    std::string runtimeDirectory_;
    EventRecorder recorder_;
    FramePusher::Hooks hooks_;
    std::shared_ptr<FramePusher> pusher_;
    std::vector<std::unique_ptr<ProviderProcess>> providers_;
    std::size_t devicesListed_ = 0;
};

}  // namespace orvik::test
