#include "platform/media/cm_time.h"

#include <cmath>
#include <limits>
#include <numeric>

namespace platform::media {

namespace {

constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;

// value / timescale seconds in nanoseconds, truncated toward zero; false when
// it does not fit in 64 bits. Split into whole seconds and remainder so the
// remainder's product cannot overflow (|remainder| < 2^31).
bool toNanoseconds(const CMTime& t, std::int64_t* out) {
    const std::int64_t seconds = t.value / t.timescale;
    const std::int64_t remainder = t.value % t.timescale;
    std::int64_t whole = 0;
    return !__builtin_mul_overflow(seconds, kNanosecondsPerSecond, &whole) &&
           !__builtin_add_overflow(whole, remainder * kNanosecondsPerSecond / t.timescale, out);
}

}  // namespace

double CMTimeGetSeconds(const CMTime& t) {
    if (!CMTimeIsValid(t)) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    return static_cast<double>(t.value) / static_cast<double>(t.timescale);
}

CMTime CMTimeSubtract(const CMTime& lhs, const CMTime& rhs) {
    // Times of different epochs are not on the same line: no difference exists.
    if (!CMTimeIsValid(lhs) || !CMTimeIsValid(rhs) || lhs.epoch != rhs.epoch) {
        return kCMTimeInvalid;
    }
    std::int64_t value = 0;
    if (lhs.timescale == rhs.timescale) {
        if (!__builtin_sub_overflow(lhs.value, rhs.value, &value)) {
            CMTime result = CMTimeMake(value, lhs.timescale);
            result.epoch = lhs.epoch;
            return result;
        }
    } else {
        const std::int64_t common = std::lcm(static_cast<std::int64_t>(lhs.timescale),
                                             static_cast<std::int64_t>(rhs.timescale));
        std::int64_t a = 0;
        std::int64_t b = 0;
        if (common <= std::numeric_limits<std::int32_t>::max() &&
            !__builtin_mul_overflow(lhs.value, common / lhs.timescale, &a) &&
            !__builtin_mul_overflow(rhs.value, common / rhs.timescale, &b) &&
            !__builtin_sub_overflow(a, b, &value)) {
            CMTime result = CMTimeMake(value, static_cast<std::int32_t>(common));
            result.epoch = lhs.epoch;
            return result;
        }
    }
    std::int64_t a = 0;
    std::int64_t b = 0;
    if (toNanoseconds(lhs, &a) && toNanoseconds(rhs, &b) && !__builtin_sub_overflow(a, b, &value)) {
        CMTime result = CMTimeMake(value, static_cast<std::int32_t>(kNanosecondsPerSecond));
        result.epoch = lhs.epoch;
        return result;
    }
    return kCMTimeInvalid;
}

std::uint64_t hostTimeNanoseconds(const CMTime& t) {
    if (!CMTimeIsValid(t)) {
        return 0;
    }
    const double nanoseconds = CMTimeGetSeconds(t) * 1e9;
    if (!(nanoseconds > 0.0)) {
        return 0;
    }
    // 2^64 exactly; anything at or above it does not fit (converting it is undefined).
    constexpr double kTwoTo64 = 18446744073709551616.0;
    if (nanoseconds >= kTwoTo64) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(nanoseconds);
}

}  // namespace platform::media
