#pragma once

#include <cstdint>
#include <optional>

namespace platform::cmio::wire {

// Which way a stream's frames go, as the device tree carries it: a source
// sends frames to capture clients, a sink takes them from a feeder.
enum class StreamDirection : std::uint32_t { source = 0, sink = 1 };

// nullopt for a number that is neither.
constexpr std::optional<StreamDirection> streamDirectionFromWire(std::uint32_t value) {
    switch (value) {
        case static_cast<std::uint32_t>(StreamDirection::source):
            return StreamDirection::source;
        case static_cast<std::uint32_t>(StreamDirection::sink):
            return StreamDirection::sink;
        default:
            return std::nullopt;
    }
}

}  // namespace platform::cmio::wire
