// The camera device's source side on the virtual clock: client counting, the
// placeholder timer, the placeholder picture and its timing.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "camera-extension/device_source.h"
#include "camera-extension/sink_stream.h"
#include "camera-extension/stream_source.h"
#include "platform/dispatch/virtual_clock.h"
#include "platform/log/log.h"
#include "platform/media/host_clock.h"
#include "shared/orvik_config.h"
#include "tests/camera_extension/device_fixture.h"

namespace media = platform::media;
namespace cmio = platform::cmio;

// Reaches the device's internals on its queue.
class DeviceSourceTestAccess {
public:
    // Each of these calls must run on the device's queue; the tests wrap them in onQueue.
    static void placeholderTick(DeviceSource& d) { d.placeholderTick(); }
    static void forward(DeviceSource& d, const media::CMSampleBufferRef& s, std::uint64_t seq) {
        d.forward(s, seq);
    }
    static media::CVPixelBufferRef placeholder(DeviceSource& d) { return d.placeholder(); }
};

namespace {

using DeviceSourceTest = DeviceFixture;

// Checks the published identity and that the source stream comes first and the sink stream second.
// Each stream has one 1920x1080 format whose minimum and maximum frame durations are both 1/30 s,
// with no list of other valid durations.
TEST_F(DeviceSourceTest, PublishesOneDeviceWithSourceThenSinkStream) {
    const auto& d = *device->device();
    EXPECT_EQ(d.localizedName(), "Quorvane");
    EXPECT_EQ(d.deviceID(), OrvikConfig::deviceID());
    ASSERT_TRUE(d.legacyDeviceID().has_value());
    EXPECT_EQ(*d.legacyDeviceID(), std::string(OrvikConfig::deviceIDText));
    EXPECT_EQ(*d.legacyDeviceID(), OrvikConfig::deviceID().uuidString());

    const auto streams = d.streams();
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0]->localizedName(), "Quorvane.Video");
    EXPECT_EQ(streams[0]->direction(), cmio::StreamDirection::source);
    EXPECT_EQ(streams[0]->streamID(), OrvikConfig::sourceStreamID());
    EXPECT_EQ(streams[1]->localizedName(), "Quorvane.Sink");
    EXPECT_EQ(streams[1]->direction(), cmio::StreamDirection::sink);
    EXPECT_EQ(streams[1]->streamID(), OrvikConfig::sinkStreamID());
    for (const auto& s : streams) {
        EXPECT_EQ(s->clockType(), cmio::StreamClockType::hostTime);
        const auto formats = s->source()->formats();
        ASSERT_EQ(formats.size(), 1u);
        EXPECT_EQ(formats[0]->formatDescription()->codecType(), media::fourCC("420v"));
        EXPECT_EQ(formats[0]->formatDescription()->dimensions(),
                  (media::CMVideoDimensions{1920, 1080}));
        EXPECT_EQ(formats[0]->minFrameDuration(), media::CMTimeMake(1, 30));
        EXPECT_EQ(formats[0]->maxFrameDuration(), media::CMTimeMake(1, 30));
        EXPECT_FALSE(formats[0]->validFrameDurations().has_value());
    }
    // Both streams offer the very same format object.
    EXPECT_EQ(streams[0]->source()->formats()[0], streams[1]->source()->formats()[0]);
}

// The stream identifiers equal the device identifier except in the last byte, index 15 of the 16:
// the source adds one and the sink adds two. For example, if the device's last byte is 0x10, the
// source has 0x11 and the sink 0x12.
TEST_F(DeviceSourceTest, IdentifiersDifferOnlyInTheLastByteCountingUp) {
    const auto& dev = OrvikConfig::deviceID().bytes();
    const auto& src = OrvikConfig::sourceStreamID().bytes();
    const auto& snk = OrvikConfig::sinkStreamID().bytes();
    for (std::size_t i = 0; i + 1 < dev.size(); ++i) {
        EXPECT_EQ(dev[i], src[i]);
        EXPECT_EQ(dev[i], snk[i]);
    }
    EXPECT_EQ(src[15], dev[15] + 1);
    EXPECT_EQ(snk[15], dev[15] + 2);
    EXPECT_EQ(OrvikConfig::deviceID().uuidString(), std::string(OrvikConfig::deviceIDText));
}

// Two starts share one placeholder timer. Over 10/30 s of virtual time about ten frames arrive,
// one per tick, where two timers would give about twenty. The 9 to 11 window allows for ticks on
// the edges.
TEST_F(DeviceSourceTest, OneTimerServesTwoClientsAndStopsWithTheLast) {
    device->startSource();
    device->startSource();
    drain();
    EXPECT_EQ(onQueue([&] { return device->sourceClients(); }), 2);
    EXPECT_TRUE(onQueue([&] { return device->hasTimer(); }));
    transport->takeSent();

    clock.advance(10.0 / 30.0);
    const auto sent = transport->takeSent();
    // One timer: one frame per tick, not two.
    EXPECT_GE(sent.size(), 9u);
    EXPECT_LE(sent.size(), 11u);

    // Dropping to one client keeps the timer alive, so the next 5/30 s still yields at least four
    // frames.
    device->stopSource();
    drain();
    EXPECT_EQ(onQueue([&] { return device->sourceClients(); }), 1);
    clock.advance(5.0 / 30.0);
    EXPECT_GE(transport->takeSent().size(), 4u);

    // The last stop removes the timer, so a full virtual second afterwards sends nothing.
    device->stopSource();
    drain();
    EXPECT_EQ(onQueue([&] { return device->sourceClients(); }), 0);
    EXPECT_FALSE(onQueue([&] { return device->hasTimer(); }));
    clock.advance(1.0);
    EXPECT_TRUE(transport->takeSent().empty());
}

// A stop with no client leaves the count at zero and creates no timer.
TEST_F(DeviceSourceTest, StopWithNoClientCreatesNothing) {
    device->stopSource();
    drain();
    EXPECT_EQ(onQueue([&] { return device->sourceClients(); }), 0);
    EXPECT_FALSE(onQueue([&] { return device->hasTimer(); }));
    clock.advance(1.0);
    EXPECT_TRUE(transport->takeSent().empty());

    // The count never goes below zero: one start after a stray stop serves.
    device->startSource();
    drain();
    EXPECT_EQ(onQueue([&] { return device->sourceClients(); }), 1);
    EXPECT_FALSE(transport->takeSent().empty());
}

// Starting fires the first tick at once, so exactly one frame is there after drain. Advancing just
// over three periods then adds the following ticks.
TEST_F(DeviceSourceTest, FirstTickSendsAtOnceAndEveryFrameCarriesItsTickTime) {
    device->startSource();
    drain();
    auto sent = transport->takeSent();
    ASSERT_EQ(sent.size(), 1u) << "the first tick fires at the start";
    // The extra millisecond keeps the third tick from falling exactly on the end of the advance.
    clock.advance(3.0 / 30.0 + 0.001);
    for (const auto& s : transport->takeSent()) {
        sent.push_back(s);
    }
    ASSERT_GE(sent.size(), 3u);
    std::uint64_t previous = 0;
    // Every frame must last 1/30 s, have no decode time and no discontinuity flag, and carry a
    // host time equal to its presentation stamp. Host times must rise strictly from frame to
    // frame.
    for (const auto& s : sent) {
        const media::CMSampleTimingInfo& t = s.sample->timing();
        EXPECT_EQ(t.duration, media::CMTimeMake(1, 30));
        EXPECT_FALSE(media::CMTimeIsValid(t.decodeTimeStamp));
        EXPECT_EQ(s.discontinuity, 0u);
        EXPECT_EQ(s.hostTime, media::hostTimeNanoseconds(t.presentationTimeStamp));
        EXPECT_GT(s.hostTime, previous);
        previous = s.hostTime;
    }
    // Consecutive ticks are one frame period apart on the virtual clock.
    const double step = static_cast<double>(sent[2].hostTime - sent[1].hostTime) / 1e9;
    // sent[1] and sent[2] are both timer ticks after the start, so they lie 1/30 s (about 33.3 ms)
    // apart, within a microsecond.
    EXPECT_NEAR(step, 1.0 / 30.0, 1e-6);
    // The picture is made once and reused by every tick.
    EXPECT_EQ(sent[0].sample->imageBuffer(), sent.back().sample->imageBuffer());
}

// The placeholder must have two planes: a 1920x1080 first plane and a 960x540 second plane at half
// the width and height. Each plane is scanned up to bytes-per-row times height, so row padding
// past the visible width must also hold 0x80.
TEST_F(DeviceSourceTest, PlaceholderIsGreyInEveryByteIncludingPadding) {
    const media::CVPixelBufferRef picture =
        onQueue([&] { return DeviceSourceTestAccess::placeholder(*device); });
    ASSERT_TRUE(picture);
    ASSERT_EQ(media::CVPixelBufferGetPlaneCount(picture), 2u);
    EXPECT_EQ(media::CVPixelBufferGetWidthOfPlane(picture, 0), 1920u);
    EXPECT_EQ(media::CVPixelBufferGetHeightOfPlane(picture, 0), 1080u);
    EXPECT_EQ(media::CVPixelBufferGetWidthOfPlane(picture, 1), 960u);
    EXPECT_EQ(media::CVPixelBufferGetHeightOfPlane(picture, 1), 540u);
    for (std::size_t plane = 0; plane < 2; ++plane) {
        const auto* base = static_cast<const std::uint8_t*>(
            media::CVPixelBufferGetBaseAddressOfPlane(picture, plane));
        const std::size_t bytes = media::CVPixelBufferGetBytesPerRowOfPlane(picture, plane) *
                                  media::CVPixelBufferGetHeightOfPlane(picture, plane);
        // off stops at the first byte that differs, so the failure message names that byte. If off
        // equals bytes, every byte matched.
        std::size_t off = 0;
        while (off < bytes && base[off] == 0x80) {
            ++off;
        }
        EXPECT_EQ(off, bytes) << "plane " << plane << " byte " << off << " is not 0x80";
    }
}

// The half-second rule, ticked by hand at exact virtual times.
TEST_F(DeviceSourceTest, SinkFrameSuppressesPlaceholderForExactlyHalfASecond) {
    // Builds one sink frame from the placeholder picture itself, with valid timing, so forward
    // gets a well-formed sample.
    const media::CVPixelBufferRef picture =
        onQueue([&] { return DeviceSourceTestAccess::placeholder(*device); });
    media::CMVideoFormatDescriptionRef format;
    ASSERT_EQ(media::CMVideoFormatDescriptionCreate(OrvikConfig::pixelFormat, 1920, 1080, nullptr,
                                                    &format),
              0);
    const media::CMSampleTimingInfo timing{media::CMTimeMake(1, 30), media::CMTimeMake(5, 1),
                                           media::kCMTimeInvalid};
    media::CMSampleBufferRef frame;
    ASSERT_EQ(media::CMSampleBufferCreateForImageBuffer(picture, true, nullptr, nullptr, format,
                                                        &timing, &frame),
              0);

    // Each case forwards a frame at the current time, advances by "after" seconds, then ticks once
    // by hand. The placeholder is held for anything under 0.5 s and sent from exactly 0.5 s on.
    struct Case {
        double after;
        bool placeholderSent;
    };
    for (const Case& c : {Case{0.0, false}, Case{0.4, false}, Case{0.499999999, false},
                          Case{0.5, true}, Case{0.7, true}}) {
        onQueue([&] {
            DeviceSourceTestAccess::forward(*device, frame, 1);
            return 0;
        });
        // llround turns seconds into whole nanoseconds. So 0.499999999 s becomes 499,999,999 ns,
        // one short of 500,000,000, and 0.5 s becomes exactly 500,000,000 ns.
        clock.advanceNanoseconds(static_cast<std::uint64_t>(std::llround(c.after * 1e9)));
        // Clears earlier sends, so only the hand-made tick's output is judged.
        transport->takeSent();
        onQueue([&] {
            DeviceSourceTestAccess::placeholderTick(*device);
            return 0;
        });
        EXPECT_EQ(!transport->takeSent().empty(), c.placeholderSent)
            << "tick " << c.after << " s after";
    }
    // None of the forwards or ticks above may write to the log.
    EXPECT_TRUE(takeLogs().empty());
}

}  // namespace
