// RateThinner: which of a 30 fps camera's frames a 15 fps consumer gets.
#include "platform/pipewire/rate_thinner.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using platform::pipewire::RateThinner;

// All times in these tests are nanoseconds, and this is one millisecond.
constexpr std::int64_t kMs = 1000000;
// Integer division makes a camera frame 33,333,333 ns and a 15 fps interval 66,666,666 ns.
constexpr std::int64_t kCameraFrame = 1000000000LL / 30;
constexpr std::int64_t kFifteen = 1000000000LL / 15;

// "k" for each frame kept, "." for each passed over.
std::string run(RateThinner& thinner, const std::vector<std::int64_t>& times) {
    std::string kept;
    for (const std::int64_t t : times) {
        // passOver returning true means the frame is skipped, so it is shown as '.'.
        kept += thinner.passOver(t) ? '.' : 'k';
    }
    return kept;
}

// The expectations require some tolerance: in the jitter case the frame at 62 ms is kept although
// it is under 66.67 ms after the frame at 0, and in the gap case the frame at 366 ms, 66 ms after
// 300, is kept.
TEST(RateThinner, KeepsOneFrameInEachIntervalOfTheLowerRate) {
    struct Case {
        const char* name;
        std::int64_t keepInterval;
        std::vector<std::int64_t> times;
        const char* kept;
    } cases[] = {
        {"steady 30 fps to 15 fps: every other frame",
         kFifteen,
         {0, kCameraFrame, 2 * kCameraFrame, 3 * kCameraFrame, 4 * kCameraFrame, 5 * kCameraFrame},
         "k.k.k."},
        {"jitter of a few ms does not drop a kept frame",
         kFifteen,
         {0, 36 * kMs, 62 * kMs, 101 * kMs, 130 * kMs, 168 * kMs},
         "k.k.k."},
        {"a camera slower than 15 fps loses nothing",
         kFifteen,
         {0, 60 * kMs, 120 * kMs, 180 * kMs},
         "kkkk"},
        {"a late frame after a gap is kept, and counts from its own time",
         kFifteen,
         {0, 300 * kMs, 333 * kMs, 366 * kMs},
         "kk.k"},
        {"a time that goes back starts again",
         kFifteen,
         {500 * kMs, 533 * kMs, 10 * kMs, 43 * kMs, 76 * kMs},
         "k.k.k"},
        {"frames without a time are kept", kFifteen, {0, -1, kCameraFrame, -1}, "kk.k"},
        {"the camera's own rate keeps every frame", 0, {0, kCameraFrame, 2 * kCameraFrame}, "kkk"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh thinner, so no case inherits another case's last kept frame.
        RateThinner thinner;
        // A keep interval of 0 is the case in which every frame must be kept.
        thinner.reset(c.keepInterval, kCameraFrame);
        EXPECT_EQ(run(thinner, c.times), c.kept);
    }
}

TEST(RateThinner, ResetForgetsTheLastKeptFrame) {
    RateThinner thinner;
    thinner.reset(kFifteen, kCameraFrame);
    EXPECT_EQ(run(thinner, {0, kCameraFrame}), "k.");
    // A new consumer at the same rate gets its first frame at once.
    thinner.reset(kFifteen, kCameraFrame);
    // Without the reset, the frame at 34.3 ms would be passed over, being only that long after the
    // kept frame at 0.
    EXPECT_EQ(run(thinner, {kCameraFrame + 1 * kMs, 2 * kCameraFrame + 1 * kMs}), "k.");
}

}  // namespace
