// The device's sink side on the virtual clock: polling, consume results, the
// failure memory, forwarding and the scheduled-output notices.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "camera-extension/device_source.h"
#include "camera-extension/sink_stream.h"
#include "camera-extension/stream_source.h"
#include "platform/dispatch/virtual_clock.h"
#include "platform/foundation/error.h"
#include "platform/log/log.h"
#include "shared/orvik_config.h"
#include "tests/camera_extension/device_fixture.h"

namespace media = platform::media;
namespace cmio = platform::cmio;
using platform::foundation::Error;

namespace {

// Adds a pixel-buffer pool and one 1920x1080 format description to the device fixture, so tests
// can build real sink frames.
class SinkStreamTest : public DeviceFixture {
protected:
    void SetUp() override {
        DeviceFixture::SetUp();
        pool = OrvikConfig::makePixelBufferPool();
        // A fatal failure here ends SetUp, and gtest then skips the test body.
        ASSERT_EQ(media::CMVideoFormatDescriptionCreate(OrvikConfig::pixelFormat, 1920, 1080,
                                                        nullptr, &format),
                  0);
    }

    // Each call takes a new buffer from the pool and wraps it with a presentation time of 77 s.
    // The forwarding tests check that the device replaces that time with the clock's current time.
    media::CMSampleBufferRef makeFrame() {
        media::CVPixelBufferRef buffer;
        EXPECT_EQ(media::CVPixelBufferPoolCreatePixelBuffer(pool, &buffer), 0);
        const media::CMSampleTimingInfo timing{media::CMTimeMake(1, 30), media::CMTimeMake(77, 1),
                                               media::kCMTimeInvalid};
        media::CMSampleBufferRef frame;
        EXPECT_EQ(media::CMSampleBufferCreateForImageBuffer(buffer, true, nullptr, nullptr, format,
                                                            &timing, &frame),
                  0);
        return frame;
    }
    // The second argument is 1000 plus the id, so client(2) carries 1002; the tests check only the
    // id.
    cmio::ExtensionClientRef client(std::uint64_t id) {
        return std::make_shared<const cmio::ExtensionClient>(id, 1000 + static_cast<int>(id), 0,
                                                             "feeder");
    }
    // Authorizes and starts the sink stream the way the service does.
    void startFeeding(const cmio::ExtensionClientRef& c) {
        // Authorization must come before startStream; without it, a start polls nothing, as
        // StartWithoutAuthorizedClientStartsNothing shows. drain lets the queued start create the
        // poll timer and fire its first poll.
        Error error;
        ASSERT_TRUE(device->sinkStream().authorizedToStartStreamForClient(c));
        ASSERT_TRUE(device->sinkStream().startStream(&error));
        drain();
    }
    // Answers one pending consume request and lets the device handle it.
    void answer(cmio::ConsumeCompletion& completion, media::CMSampleBufferRef frame,
                std::uint64_t sequence, std::optional<std::string> failure) {
        std::optional<Error> error;
        if (failure) {
            error = Error{"test", -1, *failure};
        }
        // Passes the frame, sequence and optional error to the device. The empty queue sync then
        // ensures whatever the completion queued has run before the test looks at sends, notices
        // and logs.
        completion(std::move(frame), sequence, 0, false, std::move(error));
        device->queue()->sync([] {});
    }
    // Takes all pending requests and returns only the newest completion; older ones are dropped
    // unanswered. With none pending, it records a test failure and returns an empty completion.
    cmio::ConsumeCompletion oneRequest() {
        auto requests = transport->takeRequests();
        EXPECT_FALSE(requests.empty());
        return requests.empty() ? cmio::ConsumeCompletion{} : requests.back().completion;
    }

    media::CVPixelBufferPoolRef pool;
    media::CMVideoFormatDescriptionRef format;
};

// The poll timer fires at once and then 90 times a second, so one virtual second gives about 90
// requests. The 89 to 91 window allows for ticks on the edges.
TEST_F(SinkStreamTest, PollsNinetyTimesASecondUntilStopped) {
    startFeeding(client(1));
    EXPECT_EQ(transport->takeRequests().size(), 1u) << "first poll at once";
    clock.advance(1.0);
    const auto requests = transport->takeRequests();
    EXPECT_GE(requests.size(), 89u);
    EXPECT_LE(requests.size(), 91u);

    // Once stopped and drained, the sink timer is gone, and another second brings no request.
    Error error;
    device->sinkStream().stopStream(&error);
    drain();
    EXPECT_FALSE(onQueue([&] { return device->hasSinkTimer(); }));
    clock.advance(1.0);
    EXPECT_TRUE(transport->takeRequests().empty());
}

// A second authorized start switches clients rather than adding a timer. 10/90 s then gives about
// ten polls, all for client 2.
TEST_F(SinkStreamTest, StartingTwiceLeavesOneTimerPollingForTheSecondClient) {
    startFeeding(client(1));
    startFeeding(client(2));
    transport->takeRequests();
    clock.advance(10.0 / 90.0);
    const auto requests = transport->takeRequests();
    ASSERT_GE(requests.size(), 9u);
    EXPECT_LE(requests.size(), 11u) << "one timer, not two";
    for (const auto& r : requests) {
        EXPECT_EQ(r.client->clientID(), 2u);
    }
}

TEST_F(SinkStreamTest, StartWithoutAuthorizedClientStartsNothing) {
    Error error;
    EXPECT_TRUE(device->sinkStream().startStream(&error));
    drain();
    EXPECT_FALSE(onQueue([&] { return device->hasSinkTimer(); }));
    clock.advance(0.5);
    EXPECT_TRUE(transport->takeRequests().empty());
    EXPECT_TRUE(takeLogs().empty());
}

// An error is logged only when it differs from the one remembered. An answer with neither frame
// nor error leaves the memory alone. A frame clears the memory, and an error that comes with a
// frame is not considered.
TEST_F(SinkStreamTest, FailureMemoryLogsEachDistinctErrorOnce) {
    startFeeding(client(1));
    struct Step {
        bool frame;
        std::optional<std::string> error;
        std::vector<std::string> logged;
    };
    const std::vector<Step> steps = {
        {false, "client gone", {"consumeSampleBuffer: client gone"}},
        {false, "client gone", {}},
        {false, std::nullopt, {}},  // nothing yet: changes nothing
        {false, "client gone", {}},
        {false, "not started", {"consumeSampleBuffer: not started"}},
        {true, std::nullopt, {}},  // a frame clears the memory
        {false, "not started", {"consumeSampleBuffer: not started"}},
        {true, "ignored with a frame", {}},
        {false, "not started", {"consumeSampleBuffer: not started"}},
    };
    std::uint64_t sequence = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        auto completion = oneRequest();
        answer(completion, steps[i].frame ? makeFrame() : nullptr, ++sequence, steps[i].error);
        EXPECT_EQ(takeLogs(), steps[i].logged) << "step " << i;
        // Advancing just over one 1/90 s period makes the next poll fire, so the following step
        // has a request to answer.
        clock.advance(1.0 / 90.0 + 1e-6);
    }
}

// With no source client the frame is not sent. The notice still carries its sequence number (41)
// and the current time, and the device records that time as its last sink frame.
TEST_F(SinkStreamTest, FramesWithoutSourceClientsAreAcknowledgedButNotSent) {
    startFeeding(client(1));
    auto completion = oneRequest();
    answer(completion, makeFrame(), 41, std::nullopt);

    EXPECT_TRUE(transport->takeSent().empty());
    const auto outputs = transport->takeOutputs();
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].sequenceNumber(), 41u);
    EXPECT_EQ(outputs[0].hostTimeInNanoseconds(), clock.nowNanoseconds());
    const media::CMTime last = onQueue([&] { return device->lastSinkFrame(); });
    EXPECT_EQ(media::hostTimeNanoseconds(last), clock.nowNanoseconds());
}

// With a source client the frame is sent once, sharing the same image buffer. It is restamped at
// the current clock time with a 1/30 s duration and no decode time, and the notice carries the
// same host time.
TEST_F(SinkStreamTest, ForwardedFrameIsRetimedSharesItsImageAndIsAcknowledged) {
    device->startSource();
    startFeeding(client(1));
    transport->takeSent();  // the first placeholder
    // Moving 2 ms on gives the forwarded frame a send time different from the first placeholder's.
    clock.advance(0.002);
    auto completion = oneRequest();
    const auto frame = makeFrame();
    answer(completion, frame, 7, "an error that comes with a frame is not looked at");

    const auto sent = transport->takeSent();
    ASSERT_EQ(sent.size(), 1u);
    const auto& timing = sent[0].sample->timing();
    EXPECT_EQ(sent[0].sample->imageBuffer(), frame->imageBuffer()) << "no pixel copy";
    EXPECT_EQ(media::hostTimeNanoseconds(timing.presentationTimeStamp), clock.nowNanoseconds());
    EXPECT_EQ(timing.duration, media::CMTimeMake(1, 30));
    EXPECT_FALSE(media::CMTimeIsValid(timing.decodeTimeStamp));
    EXPECT_EQ(sent[0].hostTime, clock.nowNanoseconds());
    EXPECT_EQ(sent[0].discontinuity, 0u);

    const auto outputs = transport->takeOutputs();
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].sequenceNumber(), 7u);
    EXPECT_EQ(outputs[0].hostTimeInNanoseconds(), sent[0].hostTime);
    EXPECT_TRUE(takeLogs().empty());
    EXPECT_FALSE(onQueue([&] { return device->lastSinkFailure().has_value(); }));
}

// A sample with a null image cannot be retimed. Nothing is sent, the failure is logged once with
// its status code, and the notice for sequence 9 is still sent.
TEST_F(SinkStreamTest, RetimingFailureIsLoggedAndStillAcknowledged) {
    device->startSource();
    startFeeding(client(1));
    transport->takeSent();
    auto completion = oneRequest();
    // A sample without an image cannot be retimed.
    auto empty = std::make_shared<const media::CMSampleBuffer>(nullptr, format,
                                                               media::CMSampleTimingInfo{}, true);
    answer(completion, empty, 9, std::nullopt);

    EXPECT_TRUE(transport->takeSent().empty());
    const auto logs = takeLogs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0], "retiming failed: " + std::to_string(platform::status::kNoImageBuffer));
    const auto outputs = transport->takeOutputs();
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].sequenceNumber(), 9u);
    // The frame still counts as arrived: the placeholder stays off.
    clock.advance(0.3);
    EXPECT_TRUE(transport->takeSent().empty());
}

// After one forwarded frame and a stopped feeder, placeholder ticks are walked every 1/30 s until
// one sends. Its host time must fall at least 0.5 s after the forward and less than 34 ms (one
// 33.3 ms period rounded up) beyond that.
TEST_F(SinkStreamTest, PlaceholderReturnsHalfASecondAfterTheLastFrame) {
    device->startSource();
    startFeeding(client(1));
    transport->takeSent();
    auto completion = oneRequest();
    answer(completion, makeFrame(), 1, std::nullopt);
    const std::uint64_t forwardedAt = clock.nowNanoseconds();
    transport->takeSent();

    Error error;
    device->sinkStream().stopStream(&error);
    drain();
    transport->takeRequests();

    // Walk the placeholder ticks: none before 0.5 s, the first one at or after.
    std::uint64_t firstPlaceholder = 0;
    // At most 40 steps of 1/30 s, about 1.33 s, bound the walk if nothing is ever sent.
    for (int i = 0; i < 40 && firstPlaceholder == 0; ++i) {
        clock.advance(1.0 / 30.0);
        for (const auto& s : transport->takeSent()) {
            if (firstPlaceholder == 0) {
                firstPlaceholder = s.hostTime;
            }
        }
    }
    ASSERT_NE(firstPlaceholder, 0u);
    EXPECT_GE(firstPlaceholder - forwardedAt, 500'000'000u);
    EXPECT_LT(firstPlaceholder - forwardedAt, 500'000'000u + 34'000'000u);
    EXPECT_TRUE(transport->takeRequests().empty()) << "no polls after stopSink";
}

// The feeder answers every third poll, about 30 frames a second. The placeholder timer then wakes
// at most six times in two seconds instead of about sixty.
TEST_F(SinkStreamTest, WhileFramesFlowThePlaceholderTimerSleepsThroughTheHold) {
    const std::uint64_t gridStart = clock.nowNanoseconds();
    device->startSource();
    startFeeding(client(1));
    ASSERT_EQ(transport->takeSent().size(), 1u) << "the first placeholder";
    const std::uint64_t ticksBefore = onQueue([&] { return device->placeholderTicks(); });

    // Two seconds of a 30 fps feeder: a frame at every third poll.
    std::size_t frames = 0;
    std::uint64_t lastForward = 0;
    // 180 polls at 1/90 s span two seconds. Answering when poll % 3 is 1 (polls 1, 4, 7 and so on
    // up to 178) gives at most 60 frames.
    for (int poll = 1; poll <= 180; ++poll) {
        clock.advance(1.0 / 90.0);
        auto requests = transport->takeRequests();
        if (poll % 3 == 1 && !requests.empty()) {
            answer(requests.back().completion, makeFrame(), static_cast<std::uint64_t>(poll),
                   std::nullopt);
            lastForward = clock.nowNanoseconds();
            frames += 1;
        }
    }
    // Every send in that span must be a forwarded frame, so the send count equals the frames
    // answered.
    EXPECT_EQ(transport->takeSent().size(), frames) << "frames only, no placeholder";
    const std::uint64_t ticks = onQueue([&] { return device->placeholderTicks(); }) - ticksBefore;
    EXPECT_LE(ticks, 6u) << "a timer that wakes 30 times a second to send nothing";

    // The feeder stops: the placeholder comes back on the timer's own grid, on
    // its first tick at or after the half second.
    Error error;
    device->sinkStream().stopStream(&error);
    drain();
    // The first send after the stop must come at least 0.5 s after the last forward and less than
    // 33.4 ms (just over 1/30 s) beyond that.
    std::uint64_t firstPlaceholder = 0;
    for (int i = 0; i < 40 && firstPlaceholder == 0; ++i) {
        clock.advance(1.0 / 30.0);
        const auto sent = transport->takeSent();
        if (!sent.empty()) {
            firstPlaceholder = sent.front().hostTime;
        }
    }
    ASSERT_NE(firstPlaceholder, 0u);
    EXPECT_GE(firstPlaceholder - lastForward, 500'000'000u);
    EXPECT_LT(firstPlaceholder - lastForward, 500'000'000u + 33'400'000u);
    // The distance from gridStart, measured in periods of 1e9/30 ns (about 33,333,333.3 ns), must
    // be a whole number to within 1e-6. That shows the timer kept its original phase.
    const double tick = 1e9 / 30.0;
    const double onGrid = static_cast<double>(firstPlaceholder - gridStart) / tick;
    EXPECT_NEAR(onGrid, std::round(onGrid), 1e-6) << "the 1/30 s grid moved";
    // Once the placeholder is back, one more second gives exactly 30 frames.
    clock.advance(1.0);
    EXPECT_EQ(transport->takeSent().size(), 30u) << "and then 30 a second again";
}

// A completion kept past the device's life must do nothing. Both transports are detached first,
// and the weak pointer proves the device is gone. Calling the completion then logs nothing and
// sends no notice.
TEST_F(SinkStreamTest, CompletionAfterTheDeviceIsGoneIsDropped) {
    startFeeding(client(1));
    auto completion = oneRequest();
    Error error;
    device->sinkStream().stopStream(&error);
    drain();
    transport->takeRequests();
    device->sourceStream().stream()->setTransport(nullptr);
    device->sinkStream().stream()->setTransport(nullptr);
    std::weak_ptr<DeviceSource> weak = device;
    device.reset();
    ASSERT_TRUE(weak.expired());
    completion(makeFrame(), 3, 0, false, std::nullopt);  // must not crash or log
    EXPECT_TRUE(takeLogs().empty());
    EXPECT_TRUE(transport->takeOutputs().empty());
    device = std::make_shared<DeviceSource>("Quorvane");  // for TearDown
}

}  // namespace
