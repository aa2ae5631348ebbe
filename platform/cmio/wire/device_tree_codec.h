#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/cmio/wire/message.h"
#include "platform/cmio/wire/sink_queue_capacity.h"
#include "platform/cmio/wire/stream_direction.h"
#include "platform/media/cm_time.h"
#include "platform/media/format_description.h"

namespace platform::cmio::wire {

// The provider's devices and their streams, as the reply to getDevices
// carries them: the one message a client reads before it knows anything
// else about the camera. The provider writes it, ProviderConnection::open
// reads it; both use this codec, so the two ends cannot drift apart.
//
// Each stream carries the capacity of a feeder's queue for it (sink
// streams; 0 for source streams), so a client sizes its sink queue without
// asking the provider again.
struct DeviceTree {
    struct Format {
        media::CMVideoFormatDescriptionRef description;
        media::CMTime minFrameDuration{};
        media::CMTime maxFrameDuration{};
    };
    struct Stream {
        std::uint32_t wireIndex = 0;
        std::string name;
        StreamDirection direction = StreamDirection::source;
        // Buffers a feeder's queue holds: 1 to kMaxSinkQueueCapacity for a
        // sink stream, 0 for a source stream.
        std::uint32_t sinkQueueCapacity = 0;
        std::vector<Format> formats;
    };
    struct Device {
        std::uint32_t wireIndex = 0;
        std::string name;
        std::string uniqueIdentifier;
        std::vector<Stream> streams;
    };
    std::vector<Device> devices;
};

// Appends the tree to `w` (after the reply's status).
void writeDeviceTree(MessageWriter& w, const DeviceTree& tree);

// Reads a tree that `r` holds to its end. nullopt for anything malformed: a
// short or overlong body, a format the platform cannot describe, a direction
// other than source or sink, a capacity out of range for its direction.
std::optional<DeviceTree> readDeviceTree(MessageReader& r);

}  // namespace platform::cmio::wire
