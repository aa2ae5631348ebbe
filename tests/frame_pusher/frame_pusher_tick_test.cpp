// What each tick renders and reports, seen through the pusher's hooks: the
// frame numbers it renders, a renderer that fails, a sink that refuses, and a
// sink whose camera went away.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "host-app/test_pattern.h"
#include "platform/media/simple_queue.h"
#include "shared/orvik_config.h"
#include "tests/frame_pusher/device_tree.h"
#include "tests/frame_pusher/pusher_fixture.h"

namespace orvik::test {
namespace {

using Events = EventRecorder::Events;

const std::string kCamera = "uid=" + std::string(OrvikConfig::deviceIDText) +
                            ";name=Quorvane;streams=Quorvane.Video:source,Quorvane.Sink:sink";

// Renders with the real test pattern and remembers every frame number asked
// for; fails the numbers in `failing`. Shared with the pusher's hook, which
// runs on the pusher's queue.
class RenderLog {
public:
    explicit RenderLog(std::set<std::int64_t> failing = {}) : failing_(std::move(failing)) {}

    platform::media::CMSampleBufferRef render(std::int64_t frameNumber) {
        {
            std::lock_guard lock(mutex_);
            numbers_.push_back(frameNumber);
        }
        if (failing_.count(frameNumber) != 0) {
            return nullptr;
        }
        if (!pattern_) {
            pattern_ = std::make_unique<TestPattern>();
        }
        return pattern_->render(frameNumber);
    }

    std::vector<std::int64_t> numbers() const {
        std::lock_guard lock(mutex_);
        return numbers_;
    }

private:
    const std::set<std::int64_t> failing_;
    std::unique_ptr<TestPattern> pattern_;  // the pusher's queue only
    mutable std::mutex mutex_;
    std::vector<std::int64_t> numbers_;
};

std::vector<std::int64_t> oneTo(std::int64_t last) {
    std::vector<std::int64_t> numbers;
    for (std::int64_t n = 1; n <= last; ++n) {
        numbers.push_back(n);
    }
    return numbers;
}

class FramePusherTicks : public PusherFixture {
protected:
    // The pusher's hooks render through `renders_`; `refuse` (if given)
    // answers the enqueue of the n-th rendered frame (1-based) with a status
    // of its own choosing, kNoErr meaning "enqueue for real".
    void useHooks(std::set<std::int64_t> failingRenders = {},
                  std::function<platform::OSStatus(std::size_t call)> refuse = {}) {
        renders_ = std::make_shared<RenderLog>(std::move(failingRenders));
        hooks_.render = [log = renders_](std::int64_t number) { return log->render(number); };
        if (refuse) {
            auto calls = std::make_shared<std::size_t>(0);
            hooks_.enqueue = [refuse, calls](const platform::media::CMSimpleQueueRef& queue,
                                             platform::media::CMSampleBufferRef frame) {
                const platform::OSStatus answer = refuse(++*calls);
                return answer != platform::kNoErr
                           ? answer
                           : platform::media::CMSimpleQueueEnqueue(queue, std::move(frame));
            };
        }
    }

    std::shared_ptr<RenderLog> renders_;
};

// Numbers start at 1 and go on across a pause: no number is skipped or
// given twice.
TEST_F(FramePusherTicks, NumbersFramesFromOneAcrossPauses) {
    useHooks();
    ASSERT_NE(startCameraExtension(), nullptr);

    pusher().start();
    ASSERT_TRUE(recorder_.waitForCount(FramePusher::Pushed{}, 3))
        << EventRecorder::describe(recorder_.events());
    pusher().stop();
    settlePusher();
    const std::size_t beforePause = renders_->numbers().size();
    ASSERT_GE(beforePause, 3u);
    EXPECT_EQ(renders_->numbers(), oneTo(static_cast<std::int64_t>(beforePause)));

    pusher().start();
    ASSERT_TRUE(recorder_.waitUntil([&](const Events&) {
        return renders_->numbers().size() >= beforePause + 3;
    })) << EventRecorder::describe(recorder_.events());
    pusher().stop();
    settlePusher();
    const std::vector<std::int64_t> numbers = renders_->numbers();
    EXPECT_EQ(numbers, oneTo(static_cast<std::int64_t>(numbers.size())));
}

struct TickCase {
    const char* name;
    std::set<std::int64_t> failingRenders;
    std::size_t refusedEnqueue;  // 0: none
    Events expected;             // after the connected message and running(true)
    std::int64_t rendered;       // frames 1 to this were rendered, no more
};

void PrintTo(const TickCase& tick, std::ostream* out) {
    *out << tick.name;
}

class FramePusherTickOutcomes : public FramePusherTicks,
                                public testing::WithParamInterface<TickCase> {};

// Against a sink of capacity 3 that never drains: each tick's report, in
// order, and which frames were rendered. A full queue costs no rendering, so
// rendering ends once three frames are in the queue.
TEST_P(FramePusherTickOutcomes, ReportEachTickAndRenderOnlyWithRoom) {
    const TickCase& tick = GetParam();
    const std::size_t refused = tick.refusedEnqueue;
    useHooks(tick.failingRenders, [refused](std::size_t call) {
        return call == refused ? platform::status::kInvalidArgument : platform::kNoErr;
    });
    ASSERT_NE(startTestProvider({"--provider-id", "org.quorvane.tests.ticks", "--device", kCamera,
                                 "--sink-queue-size", "3"}),
              nullptr);

    pusher().start();
    // The expected ticks, then at least two more that found the queue full.
    ASSERT_TRUE(recorder_.waitUntil([&](const Events& events) {
        return events.size() >= 2 + tick.expected.size() + 2;
    })) << EventRecorder::describe(recorder_.events());
    pusher().stop();
    settlePusher();

    Events events = recorder_.events();
    Events expected{FramePusher::Message{connectedMessage(3)}, FramePusher::Running{true}};
    expected.insert(expected.end(), tick.expected.begin(), tick.expected.end());
    ASSERT_GE(events.size(), expected.size());
    EXPECT_EQ(Events(events.begin(), events.begin() + static_cast<long>(expected.size())), expected)
        << EventRecorder::describe(events);
    // Everything after that, up to the stop, is a skipped tick.
    const auto stopAt = events.end() - 2;
    EXPECT_TRUE(std::all_of(events.begin() + static_cast<long>(expected.size()), stopAt,
                            [](const FramePusher::Event& event) {
                                return event == FramePusher::Event{FramePusher::Skipped{}};
                            }))
        << EventRecorder::describe(events);
    EXPECT_EQ(renders_->numbers(), oneTo(tick.rendered));
}

const FramePusher::Event kPushed = FramePusher::Pushed{};
const FramePusher::Event kSkipped = FramePusher::Skipped{};

INSTANTIATE_TEST_SUITE_P(
    Cases, FramePusherTickOutcomes,
    testing::Values(
        TickCase{"EveryFrameTaken", {}, 0, {kPushed, kPushed, kPushed, kSkipped}, 3},
        // A refused enqueue counts as skipped, and its number stays used.
        TickCase{"RefusedEnqueue", {}, 2, {kPushed, kSkipped, kPushed, kPushed, kSkipped}, 4},
        // A failed render says which frame, and counts neither way.
        TickCase{
            "FailedRender",
            {2},
            0,
            {kPushed, FramePusher::Message{"Rendering frame 2 failed"}, kPushed, kPushed, kSkipped},
            4}),
    [](const testing::TestParamInfo<TickCase>& param) { return std::string(param.param.name); });

// The sink queue answers "not connected" once its camera ended: the pusher
// says so and stops, and the next start looks the camera up again.
TEST_F(FramePusherTicks, StopsWhenTheCameraIsGoneAndLooksAgainOnStart) {
    useHooks({}, [](std::size_t call) {
        return call == 2 ? platform::status::kNotConnected : platform::kNoErr;
    });
    ASSERT_NE(startTestProvider({"--provider-id", "org.quorvane.tests.gone", "--device", kCamera,
                                 "--sink-queue-size", "8"}),
              nullptr);

    pusher().start();
    ASSERT_TRUE(recorder_.waitForCount(FramePusher::Message{kCameraGoneMessage}, 1))
        << EventRecorder::describe(recorder_.events());
    settlePusher();
    EXPECT_EQ(
        recorder_.events(),
        (Events{FramePusher::Message{connectedMessage(8)}, FramePusher::Running{true}, kPushed,
                FramePusher::Running{false}, FramePusher::Message{kCameraGoneMessage}}))
        << EventRecorder::describe(recorder_.events());

    pusher().start();
    ASSERT_TRUE(recorder_.waitForCount(FramePusher::Running{true}, 2))
        << EventRecorder::describe(recorder_.events());
    EXPECT_EQ(EventRecorder::count(recorder_.events(), FramePusher::Message{connectedMessage(8)}),
              2u)
        << EventRecorder::describe(recorder_.events());
}

// A camera that ended while the pusher was paused is looked up again at the
// next start: no camera now, and the new one once it runs.
TEST_F(FramePusherTicks, StartAfterTheCameraEndedWhilePausedLooksAgain) {
    ProviderProcess* first =
        startTestProvider({"--provider-id", "org.quorvane.tests.paused", "--device", kCamera});
    ASSERT_NE(first, nullptr);
    pusher().start();
    ASSERT_TRUE(recorder_.waitForCount(FramePusher::Running{true}, 1));
    pusher().stop();
    ASSERT_TRUE(recorder_.waitForCount(FramePusher::Message{kStoppedMessage}, 1));

    first->terminate();
    devicesListed_ = 0;
    ASSERT_TRUE(waitForDevices([](const std::vector<DeviceSummary>& list) { return list.empty(); },
                               EventRecorder::kTimeout));
    pusher().start();
    ASSERT_TRUE(recorder_.waitForCount(FramePusher::Message{kNoCameraMessage}, 1))
        << EventRecorder::describe(recorder_.events());

    ASSERT_NE(
        startTestProvider({"--provider-id", "org.quorvane.tests.paused2", "--device", kCamera}),
        nullptr);
    pusher().start();
    ASSERT_TRUE(recorder_.waitForCount(FramePusher::Running{true}, 2))
        << EventRecorder::describe(recorder_.events());
    EXPECT_EQ(EventRecorder::count(recorder_.events(), FramePusher::Message{connectedMessage(1)}),
              2u);
}

}  // namespace
}  // namespace orvik::test

namespace orvik::test {
namespace {

// The real thing: the camera extension is killed while the pusher feeds it.
// The pusher notices, says so and stops; once a new extension runs, a start
// finds its camera and feeding goes on.
TEST_F(FramePusherTicks, CameraKilledWhilePushingStopsThePusherUntilItIsBack) {
    ProviderProcess* extension = startCameraExtension();
    ASSERT_NE(extension, nullptr);
    pusher().start();
    ASSERT_TRUE(recorder_.waitForCount(FramePusher::Pushed{}, 3))
        << EventRecorder::describe(recorder_.events());

    ASSERT_EQ(::kill(extension->pid(), SIGKILL), 0);
    extension->terminate();
    ASSERT_TRUE(recorder_.waitForCount(FramePusher::Message{kCameraGoneMessage}, 1))
        << EventRecorder::describe(recorder_.events());
    settlePusher();
    Events events = recorder_.events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(Events(events.end() - 2, events.end()),
              (Events{FramePusher::Running{false}, FramePusher::Message{kCameraGoneMessage}}))
        << EventRecorder::describe(events);

    ASSERT_NE(startCameraExtension(), nullptr);
    const std::size_t pushedBefore =
        EventRecorder::count(recorder_.events(), FramePusher::Pushed{});
    pusher().start();
    ASSERT_TRUE(recorder_.waitForCount(FramePusher::Pushed{}, pushedBefore + 3))
        << EventRecorder::describe(recorder_.events());
    EXPECT_EQ(EventRecorder::count(recorder_.events(), FramePusher::Message{connectedMessage(1)}),
              2u)
        << EventRecorder::describe(recorder_.events());
}

}  // namespace
}  // namespace orvik::test
