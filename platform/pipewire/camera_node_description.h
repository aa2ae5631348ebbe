#pragma once

#include <cstdint>
#include <string>

namespace platform::pipewire {

// What a camera node tells PipeWire about itself: its properties and the
// picture size and rate of the camera's own stream ('420v'), from which the
// node's modes follow (NodeMode::offeredFor).
struct CameraNodeDescription {
    std::string nodeName;      // node.name: stable across restarts
    std::string description;   // node.description: the device's name
    std::string nick;          // node.nick
    std::string model;         // device.product.name; empty: not set
    std::string manufacturer;  // device.vendor.name; empty: not set
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint32_t frameRateNumerator = 0;  // frames per second as a fraction
    std::uint32_t frameRateDenominator = 1;

    // "orvik.<identifier>" with every byte outside [A-Za-z0-9._-] made '_';
    // the stream's position among the device's source streams is appended
    // from the second on (".2", ".3", ...).
    static std::string nodeNameFor(const std::string& deviceUniqueIdentifier,
                                   std::size_t sourceStreamPosition);
};

}  // namespace platform::pipewire
