// The pusher's states (unconnected, pushing, paused) and its ticks against a
// full queue, observed through its events and the providers' logs.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "shared/orvik_config.h"
#include "tests/frame_pusher/pusher_fixture.h"

namespace orvik::test {
namespace {

using Events = EventRecorder::Events;

// Device description handed to the test provider through --device; its uid is the configured
// device id text, and it declares one source stream and one sink stream.
const std::string kCamera = "uid=" + std::string(OrvikConfig::deviceIDText) +
                            ";name=Quorvane;streams=Quorvane.Video:source,Quorvane.Sink:sink";

// True only for a Message event whose text begins with prefix; a message shorter than the prefix
// compares unequal and gives false, while an empty prefix matches every message.
bool isMessageStartingWith(const FramePusher::Event& event, const std::string& prefix) {
    const auto* message = std::get_if<FramePusher::Message>(&event);
    return message != nullptr && message->text.compare(0, prefix.size(), prefix) == 0;
}

using FramePusherStates = PusherFixture;

// Stop runs its steps whatever the state: no camera is looked up for it.
TEST_F(FramePusherStates, StopWhileIdleReportsStopped) {
    // Nothing is started here, so stop runs on a pusher that never connected.
    pusher().stop();
    // Waiting for two events only shows that both arrived; settling afterwards lets any later
    // event land before the exact comparison, so an extra event would fail it.
    ASSERT_TRUE(recorder_.waitUntil([](const Events& events) { return events.size() >= 2; }));
    settlePusher();
    EXPECT_EQ(recorder_.events(),
              (Events{FramePusher::Running{false}, FramePusher::Message{kStoppedMessage}}));
}

// Start while pushing does nothing; start after stop resumes on the same
// connection: no second lookup, no second stream start.
TEST_F(FramePusherStates, StartWhilePushingAndAfterStopKeepTheConnection) {
    ProviderProcess* provider =
        startTestProvider({"--provider-id", "org.quorvane.tests.states", "--device", kCamera});
    ASSERT_NE(provider, nullptr);

    // The first start connects, which the recorded connected message with capacity 1 shows.
    pusher().start();
    ASSERT_TRUE(recorder_.waitForCount(FramePusher::Running{true}, 1));
    // These two starts arrive while pushing; the exact event list below proves they add no
    // Running{true} and no second connected message.
    pusher().start();
    pusher().start();
    pusher().stop();
    // Waiting for the stop notice before starting again makes the next start find the paused state
    // rather than racing the stop.
    ASSERT_TRUE(recorder_.waitForCount(FramePusher::Message{kStoppedMessage}, 1));
    pusher().start();
    ASSERT_TRUE(recorder_.waitForCount(FramePusher::Running{true}, 2));
    pusher().stop();
    ASSERT_TRUE(recorder_.waitForCount(FramePusher::Message{kStoppedMessage}, 2));
    settlePusher();

    const Events events = recorder_.events();
    // withoutTicks drops the per-tick events, whose number depends on timing, so only the state
    // changes are compared.
    EXPECT_EQ(EventRecorder::withoutTicks(events),
              (Events{FramePusher::Message{connectedMessage(1)}, FramePusher::Running{true},
                      FramePusher::Running{false}, FramePusher::Message{kStoppedMessage},
                      FramePusher::Running{true}, FramePusher::Running{false},
                      FramePusher::Message{kStoppedMessage}}))
        << EventRecorder::describe(events);
    // Exactly one "start\t" line across both runs means the resumed run reused the stream started
    // by the first.
    EXPECT_EQ(providerLines("start\t").size(), 1u);
    // The pusher never stops the sink stream itself.
    EXPECT_TRUE(providerLines("stop\t").empty());
}

// Against the camera extension, which drains the sink, frames keep being
// accepted after a pause.
TEST_F(FramePusherStates, PushingContinuesAfterStopAndStart) {
    // Unlike the test provider, the camera extension takes frames out of the sink, so pushes do
    // not stop at the queue's capacity.
    ASSERT_NE(startCameraExtension(), nullptr);

    pusher().start();
    ASSERT_TRUE(recorder_.waitForCount(FramePusher::Pushed{}, 3))
        << EventRecorder::describe(recorder_.events());
    pusher().stop();
    ASSERT_TRUE(recorder_.waitForCount(FramePusher::Message{kStoppedMessage}, 1));
    settlePusher();
    // The count is taken after settling, so waiting for three more below proves new pushes after
    // the resume, not leftovers from before the pause.
    const std::size_t pushedBeforePause =
        EventRecorder::count(recorder_.events(), FramePusher::Pushed{});

    pusher().start();
    ASSERT_TRUE(recorder_.waitForCount(FramePusher::Pushed{}, pushedBeforePause + 3))
        << EventRecorder::describe(recorder_.events());
    pusher().stop();
    ASSERT_TRUE(recorder_.waitForCount(FramePusher::Message{kStoppedMessage}, 2));
    settlePusher();

    const Events events = recorder_.events();
    EXPECT_EQ(EventRecorder::withoutTicks(events),
              (Events{FramePusher::Message{connectedMessage(1)}, FramePusher::Running{true},
                      FramePusher::Running{false}, FramePusher::Message{kStoppedMessage},
                      FramePusher::Running{true}, FramePusher::Running{false},
                      FramePusher::Message{kStoppedMessage}}))
        << EventRecorder::describe(events);
    // Ticks happen only while running: none between the stop notice and the
    // next running(true).
    const auto pauseBegins = std::find(events.begin(), events.end(),
                                       FramePusher::Event{FramePusher::Message{kStoppedMessage}});
    // Searching from the first stop notice finds the second running(true); if it were missing, the
    // range would run to the end and still have to hold no ticks.
    const auto pauseEnds =
        std::find(pauseBegins, events.end(), FramePusher::Event{FramePusher::Running{true}});
    EXPECT_TRUE(std::none_of(pauseBegins, pauseEnds, EventRecorder::isTick))
        << EventRecorder::describe(events);
}

// One full-queue setup: name labels the test, flags are appended to the provider's arguments, and
// capacity is both the size reported in the connected message and the number of frames expected to
// be pushed.
struct FullQueueCase {
    const char* name;
    std::vector<std::string> flags;
    int capacity;
};

// Lets gtest print a failing case by its name instead of its raw bytes.
void PrintTo(const FullQueueCase& setup, std::ostream* out) {
    *out << setup.name;
}

class FramePusherFullQueue : public PusherFixture,
                             public testing::WithParamInterface<FullQueueCase> {};

// A sink that never takes frames: the first `capacity` ticks fill the queue,
// every later tick is skipped without rendering.
TEST_P(FramePusherFullQueue, SkipsOnceTheQueueIsFull) {
    const FullQueueCase& setup = GetParam();
    std::vector<std::string> arguments{"--provider-id", "org.quorvane.tests.full", "--device",
                                       kCamera};
    // The case's flags go after the device so they can set the sink queue size.
    arguments.insert(arguments.end(), setup.flags.begin(), setup.flags.end());
    ASSERT_NE(startTestProvider(arguments), nullptr);

    pusher().start();
    // Five skips show the queue has stayed full across several ticks, not just once.
    ASSERT_TRUE(recorder_.waitForCount(FramePusher::Skipped{}, 5))
        << EventRecorder::describe(recorder_.events());
    pusher().stop();
    settlePusher();

    const Events events = recorder_.events();
    // Guards the two indexed reads below.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0],
              FramePusher::Event{FramePusher::Message{connectedMessage(setup.capacity)}});
    EXPECT_EQ(events[1], FramePusher::Event{FramePusher::Running{true}});
    // The sink never drains, so exactly capacity frames fit; with SizeThree that is three Pushed
    // events.
    EXPECT_EQ(EventRecorder::count(events, FramePusher::Pushed{}),
              static_cast<std::size_t>(setup.capacity))
        << EventRecorder::describe(events);
    const auto firstSkip =
        std::find(events.begin(), events.end(), FramePusher::Event{FramePusher::Skipped{}});
    // No push may follow the first skip: once full, the queue stays full.
    EXPECT_EQ(std::count(firstSkip, events.end(), FramePusher::Event{FramePusher::Pushed{}}), 0)
        << EventRecorder::describe(events);
    // No message starting with "Rendering" may appear at all while the queue is full.
    EXPECT_TRUE(std::none_of(events.begin(), events.end(), [](const FramePusher::Event& event) {
        return isMessageStartingWith(event, "Rendering");
    })) << EventRecorder::describe(events);
}

// SizeNotGiven passes no flag and still expects capacity 1, the same as SizeOne.
INSTANTIATE_TEST_SUITE_P(Capacities, FramePusherFullQueue,
                         testing::Values(FullQueueCase{"SizeNotGiven", {}, 1},
                                         FullQueueCase{"SizeOne", {"--sink-queue-size", "1"}, 1},
                                         FullQueueCase{"SizeThree", {"--sink-queue-size", "3"}, 3}),
                         [](const testing::TestParamInfo<FullQueueCase>& param) {
                             // Test names take the case's name, for example
                             // Capacities/FramePusherFullQueue.SizeThree.
                             return std::string(param.param.name);
                         });

}  // namespace
}  // namespace orvik::test
