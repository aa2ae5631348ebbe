/*
 * Builds a PipeWire node name from a device identifier and a stream position, for example
 * "usb:1/2" at position 1 becoming "orvik.usb_1_2.2".
 */
#include "platform/pipewire/camera_node_description.h"

namespace platform::pipewire {

std::string CameraNodeDescription::nodeNameFor(const std::string& deviceUniqueIdentifier,
                                               std::size_t sourceStreamPosition) {
    std::string name = "orvik.";
    // Each byte is tested on its own, so every byte of a multibyte UTF-8 character becomes one
    // '_'.
    for (const char c : deviceUniqueIdentifier) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        name += plain ? c : '_';
    }
    // Position 0 gets no suffix, so the first stream keeps the bare name; position 1 appends ".2".
    if (sourceStreamPosition > 0) {
        name += '.';
        name += std::to_string(sourceStreamPosition + 1);
    }
    return name;
}

}  // namespace platform::pipewire
