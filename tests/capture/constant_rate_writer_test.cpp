// The constant-rate output: which received frame fills each period of the
// stream's rate, for feeders faster, slower or more jittery than the stream.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/media/pixel_buffer.h"
#include "platform/media/pixel_buffer_pool.h"
#include "tools/capture/constant_rate_writer.h"

namespace {

namespace media = platform::media;
using orvik::capture::ConstantRateWriter;
using orvik::capture::FrameWriter;

constexpr std::uint64_t kMs = 1'000'000;
constexpr std::uint64_t kStart = 5'000 * kMs;  // an arbitrary host time

// Writes down which frame (by its index among the received ones) each output
// frame is.
class FrameLog final : public FrameWriter {
public:
    explicit FrameLog(const std::vector<media::CVPixelBufferRef>& frames) : frames_(frames) {}

    bool writeFrame(const media::CVPixelBufferRef& frame, std::string*) override {
        for (std::size_t i = 0; i < frames_.size(); ++i) {
            if (frames_[i] == frame) {
                written.push_back(static_cast<int>(i));
                return true;
            }
        }
        written.push_back(-1);
        return true;
    }
    bool finish(std::string*) override { return true; }

    std::vector<int> written;

private:
    const std::vector<media::CVPixelBufferRef>& frames_;
};

std::vector<media::CVPixelBufferRef> makeFrames(std::size_t count) {
    media::PixelBufferAttributes attributes;
    attributes.width = 16;
    attributes.height = 8;
    attributes.pixelFormatType = media::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;
    media::CVPixelBufferPoolRef pool;
    EXPECT_EQ(media::CVPixelBufferPoolCreate(nullptr, &attributes, &pool), platform::kNoErr);
    std::vector<media::CVPixelBufferRef> frames(count);
    for (auto& frame : frames) {
        EXPECT_EQ(media::CVPixelBufferPoolCreatePixelBuffer(pool, &frame), platform::kNoErr);
    }
    return frames;
}

struct RateCase {
    const char* name;
    std::vector<std::optional<std::uint64_t>> times;  // presentation, ns after kStart
    std::optional<std::uint64_t> fillUntilMs;
    std::optional<std::uint64_t> frameLimit;
    std::vector<int> written;  // received frame index per output frame
    std::uint64_t repeated;
    std::uint64_t dropped;
};

// `count` frames `periodMs` apart; all but the first off by +-jitterMs in turn.
std::vector<std::optional<std::uint64_t>> every(double periodMs, int count, double jitterMs = 0) {
    std::vector<std::optional<std::uint64_t>> times;
    for (int i = 0; i < count; ++i) {
        const double jitter = i == 0 ? 0 : (i % 2 == 0 ? jitterMs : -jitterMs);
        times.push_back(static_cast<std::uint64_t>((i * periodMs + jitter) * 1e6));
    }
    return times;
}

// Times given in whole milliseconds; nullopt for "no time".
std::vector<std::optional<std::uint64_t>> ms(
    std::initializer_list<std::optional<std::uint64_t>> list) {
    std::vector<std::optional<std::uint64_t>> times;
    for (const auto& t : list) {
        times.push_back(t ? std::optional<std::uint64_t>(*t * kMs) : std::nullopt);
    }
    return times;
}

std::vector<int> indexes(std::initializer_list<int> list) {
    return std::vector<int>(list);
}

TEST(ConstantRateWriter, FillsEachPeriodWithTheNearestFrame) {
    const RateCase cases[] = {
        {"the stream's own rate", every(100.0 / 3, 6), std::nullopt, std::nullopt,
         indexes({0, 1, 2, 3, 4, 5}), 0, 0},
        {"jitter under half a period", every(100.0 / 3, 6, 12), std::nullopt, std::nullopt,
         indexes({0, 1, 2, 3, 4, 5}), 0, 0},
        // 25 fps into 30 fps: every fifth period repeats a frame.
        {"a slower feeder (25 fps)", every(40, 11), std::nullopt, std::nullopt,
         indexes({0, 1, 2, 2, 3, 4, 5, 6, 7, 7, 8, 9, 10}), 2, 0},
        // 50 fps into 30 fps: two frames in five are dropped.
        {"a faster feeder (50 fps)", every(20, 8), std::nullopt, std::nullopt,
         indexes({0, 1, 3, 5, 6}), 0, 3},
        {"a pause of three periods", ms({0, 33, 133, 167}), std::nullopt, std::nullopt,
         indexes({0, 1, 1, 1, 2, 3}), 2, 0},
        {"two frames for one period", ms({0, 33, 40, 67}), std::nullopt, std::nullopt,
         indexes({0, 1, 3}), 0, 1},
        {"a frame without a time takes the next period", ms({0, std::nullopt, 67}), std::nullopt,
         std::nullopt, indexes({0, 1, 2}), 0, 0},
        // Stopped 200 ms in: the periods that ended without a frame repeat
        // the last one (6 periods of 33.3 ms ended; the frame for the 7th
        // may still be on its way).
        {"the time recorded after the last frame", ms({0, 33}), 200, std::nullopt,
         indexes({0, 1, 1, 1, 1, 1}), 4, 0},
        {"a frame limit counts repeats", ms({0, 133, 167}), 300, 3, indexes({0, 0, 0}), 2, 0},
    };
    for (const RateCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<media::CVPixelBufferRef> frames = makeFrames(c.times.size());
        FrameLog log(frames);
        ConstantRateWriter writer(log, media::CMTimeMake(1, 30), c.frameLimit);
        std::string error;
        for (std::size_t i = 0; i < c.times.size(); ++i) {
            const std::optional<std::uint64_t> time =
                c.times[i] ? std::optional<std::uint64_t>(kStart + *c.times[i]) : std::nullopt;
            ASSERT_TRUE(writer.writeFrame(frames[i], time, &error)) << error;
        }
        if (c.fillUntilMs) {
            ASSERT_TRUE(writer.fillUntil(kStart + *c.fillUntilMs * kMs, &error)) << error;
        }
        EXPECT_EQ(log.written, c.written);
        EXPECT_EQ(writer.framesWritten(), c.written.size());
        EXPECT_EQ(writer.framesRepeated(), c.repeated);
        EXPECT_EQ(writer.framesDropped(), c.dropped);
    }
}

TEST(ConstantRateWriter, SummaryCountsWhatItRepeatedAndDropped) {
    const std::vector<media::CVPixelBufferRef> frames = makeFrames(3);
    FrameLog log(frames);
    ConstantRateWriter writer(log, media::CMTimeMake(1, 25));
    std::string error;
    ASSERT_TRUE(writer.writeFrame(frames[0], kStart, &error));
    ASSERT_TRUE(writer.writeFrame(frames[1], kStart + 10 * kMs, &error));
    ASSERT_TRUE(writer.writeFrame(frames[2], kStart + 120 * kMs, &error));
    EXPECT_EQ(writer.summary(), ", file frames 4 (repeated 2, dropped 1)");
}

}  // namespace
