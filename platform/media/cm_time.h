#pragma once

#include <cstdint>

namespace platform::media {

// A rational time value: value / timescale seconds.
struct CMTime {
    std::int64_t value = 0;
    std::int32_t timescale = 0;
    std::uint32_t flags = 0;
    std::int64_t epoch = 0;

    friend bool operator==(const CMTime&, const CMTime&) = default;
};

inline constexpr std::uint32_t kCMTimeFlags_Valid = 1u << 0;

inline constexpr CMTime kCMTimeInvalid{};

constexpr CMTime CMTimeMake(std::int64_t value, std::int32_t timescale) {
    return CMTime{value, timescale, kCMTimeFlags_Valid, 0};
}

constexpr bool CMTimeIsValid(const CMTime& t) {
    return (t.flags & kCMTimeFlags_Valid) != 0 && t.timescale > 0;
}

// Seconds as a double; NaN for an invalid time.
double CMTimeGetSeconds(const CMTime& t);

// lhs - rhs, exact in the larger of the two timescales' common multiple where
// it fits, else in nanoseconds. Invalid when either side is.
CMTime CMTimeSubtract(const CMTime& lhs, const CMTime& rhs);

// Host time in nanoseconds as the system's code computes it:
// seconds x 1e9 truncated to an unsigned 64-bit integer (0 for negative or invalid).
std::uint64_t hostTimeNanoseconds(const CMTime& t);

// One timing entry of a sample buffer.
struct CMSampleTimingInfo {
    CMTime duration = kCMTimeInvalid;
    CMTime presentationTimeStamp = kCMTimeInvalid;
    CMTime decodeTimeStamp = kCMTimeInvalid;
};

}  // namespace platform::media
