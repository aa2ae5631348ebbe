/*
 * Tests the rational time type and the host clock. CMTimeSubtract must be exact in a common
 * timescale where one fits, fall back to nanoseconds where it does not, and return invalid
 * otherwise. The conversions to seconds and to host nanoseconds must handle invalid, negative and
 * overflowing values. The clock test installs a fixed HostTimeSource and removes it again, because
 * the installed source is a single global setting that the same test expects to be empty at its
 * start.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "platform/media/cm_time.h"
#include "platform/media/host_clock.h"

namespace platform::media {
namespace {

constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();

TEST(CMTime, SubtractIsExactWhereItFits) {
    struct Case {
        const char* what;
        CMTime lhs;
        CMTime rhs;
        CMTime expected;
    };
    // Same value and timescale as 1/1 but with epoch 1, so the epoch is the only thing that
    // differs.
    CMTime otherEpoch = CMTimeMake(1, 1);
    otherEpoch.epoch = 1;
    // Some traced cases. 1/30 − 1/60 = 2/60 − 1/60 = 1/60. NTSC: lcm(30000, 90000) = 90000, so
    // 1001/30000 becomes 3003/90000, and subtracting 1/90000 gives 3002/90000. Host time: lcm(1e9,
    // 30) = 3e9 exceeds the 32-bit timescale, so 2 s − 1 s comes out in nanoseconds. Overflow:
    // 2e18/3e8 s is 6666666666.67 s, truncated to 6666666666666666666 ns. kMax64 − (−1) fits
    // nowhere.
    const Case cases[] = {
        {"same timescale", CMTimeMake(5, 1), CMTimeMake(2, 1), CMTimeMake(3, 1)},
        {"negative result", CMTimeMake(1, 2), CMTimeMake(3, 2), CMTimeMake(-2, 2)},
        {"common multiple", CMTimeMake(1, 30), CMTimeMake(1, 60), CMTimeMake(1, 60)},
        {"NTSC frame against 90 kHz", CMTimeMake(1001, 30000), CMTimeMake(1, 90000),
         CMTimeMake(3002, 90000)},
        {"host time minus frame time", CMTimeMake(2'000'000'000, 1'000'000'000), CMTimeMake(30, 30),
         CMTimeMake(1'000'000'000, 1'000'000'000)},
        // lcm of two large primes does not fit in 32 bits: nanoseconds instead.
        {"common multiple too large", CMTimeMake(2'000'000'014, 1'000'000'007),
         CMTimeMake(1'000'000'009, 1'000'000'009), CMTimeMake(1'000'000'000, 1'000'000'000)},
        // Scaling to the common multiple overflows; nanoseconds still fit.
        {"scaled values overflow", CMTimeMake(2'000'000'000'000'000'000, 300'000'000),
         CMTimeMake(0, 7), CMTimeMake(6'666'666'666'666'666'666, 1'000'000'000)},
        {"no representation fits", CMTimeMake(kMax64, 1), CMTimeMake(-1, 1), kCMTimeInvalid},
        {"invalid left", kCMTimeInvalid, CMTimeMake(1, 1), kCMTimeInvalid},
        {"invalid right", CMTimeMake(1, 1), kCMTimeInvalid, kCMTimeInvalid},
        {"zero timescale", CMTimeMake(1, 1), CMTimeMake(1, 0), kCMTimeInvalid},
        {"different epochs", CMTimeMake(1, 1), otherEpoch, kCMTimeInvalid},
    };
    for (const Case& c : cases) {
        const CMTime result = CMTimeSubtract(c.lhs, c.rhs);
        // The value, timescale and flags are printed so that an invalid result can be told apart
        // from a wrong value.
        EXPECT_EQ(result, c.expected) << c.what << ": got " << result.value << "/"
                                      << result.timescale << " flags " << result.flags;
    }
}

TEST(CMTime, SecondsAndHostNanoseconds) {
    EXPECT_DOUBLE_EQ(CMTimeGetSeconds(CMTimeMake(1, 2)), 0.5);
    EXPECT_DOUBLE_EQ(CMTimeGetSeconds(CMTimeMake(-3, 4)), -0.75);
    EXPECT_TRUE(std::isnan(CMTimeGetSeconds(kCMTimeInvalid)));
    // A zero timescale counts as invalid, so it gives NaN rather than a division by zero.
    EXPECT_TRUE(std::isnan(CMTimeGetSeconds(CMTimeMake(1, 0))));

    struct Case {
        CMTime time;
        std::uint64_t expected;
    };
    // hostTimeNanoseconds clamps. Negative and invalid times give 0, and kMax64 seconds saturates
    // to the largest uint64 instead of wrapping.
    const Case cases[] = {
        {CMTimeMake(1, 1), 1'000'000'000u},
        {CMTimeMake(3, 2), 1'500'000'000u},
        // 33366666.67 ns: truncated, not rounded.
        {CMTimeMake(1001, 30000), 33'366'666u},
        {CMTimeMake(0, 1), 0},
        {CMTimeMake(-1, 1), 0},
        {kCMTimeInvalid, 0},
        {CMTimeMake(kMax64, 1), std::numeric_limits<std::uint64_t>::max()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hostTimeNanoseconds(c.time), c.expected)
            << c.time.value << "/" << c.time.timescale;
    }
}

// Reports a constant time, so the clock's output can be compared exactly.
class FixedTimeSource : public HostTimeSource {
public:
    std::uint64_t nowNanoseconds() const override { return 42'000'000'123; }
};

TEST(HostClock, FollowsTheInstalledSource) {
    // The host clock is one shared object: every call returns the same pointer.
    CMClockRef clock = CMClockGetHostTimeClock();
    ASSERT_NE(clock, nullptr);
    EXPECT_EQ(clock, CMClockGetHostTimeClock());
    EXPECT_EQ(hostTimeSource(), nullptr);

    // The real reading must lie between two monotonicNanoseconds reads. That shows it uses the
    // same time base, in a timescale of 1e9.
    const std::uint64_t before = monotonicNanoseconds();
    const CMTime real = CMClockGetTime(clock);
    EXPECT_TRUE(CMTimeIsValid(real));
    EXPECT_EQ(real.timescale, 1'000'000'000);
    EXPECT_GE(static_cast<std::uint64_t>(real.value), before);
    EXPECT_LE(static_cast<std::uint64_t>(real.value), monotonicNanoseconds());

    FixedTimeSource source;
    // Only a pointer is stored, and source is a local, so it must be uninstalled at the end of the
    // test, before it is destroyed.
    setHostTimeSource(&source);
    EXPECT_EQ(hostTimeSource(), &source);
    EXPECT_EQ(CMClockGetTime(clock), CMTimeMake(42'000'000'123, 1'000'000'000));
    EXPECT_EQ(hostTimeNanoseconds(CMClockGetTime(clock)), 42'000'000'123u);
    // The raw monotonic clock ignores the virtual source.
    EXPECT_LT(monotonicNanoseconds() - before, 3600ull * 1'000'000'000ull);
    // Uninstalling the source switches the clock back to real time, which the next check confirms
    // by comparing against before.
    setHostTimeSource(nullptr);
    EXPECT_EQ(hostTimeSource(), nullptr);
    EXPECT_GE(static_cast<std::uint64_t>(CMClockGetTime(clock).value), before);

    // A null clock yields an invalid time rather than failing.
    EXPECT_FALSE(CMTimeIsValid(CMClockGetTime(nullptr)));
}

}  // namespace
}  // namespace platform::media
