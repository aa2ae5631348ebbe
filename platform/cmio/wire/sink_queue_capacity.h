#pragma once

#include <algorithm>
#include <cstdint>

namespace platform::cmio::wire {

inline constexpr std::uint32_t kMaxSinkQueueCapacity = 64;

// Buffers a feeder's sink queue holds, from the sink buffer queue size its
// stream advertises (0 or absent: 1, at most 64). The provider sends it with
// the device tree; the client library sizes the feeder's queue with it and
// the provider holds no more per feeder, so both count the same.
inline std::int32_t sinkQueueCapacity(std::uint32_t advertised) {
    return advertised == 0 ? 1
                           : static_cast<std::int32_t>(std::min(advertised, kMaxSinkQueueCapacity));
}

}  // namespace platform::cmio::wire
