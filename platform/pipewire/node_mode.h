#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/pipewire/camera_node_description.h"

namespace platform::pipewire {

// The pixel formats a camera node offers.
enum class NodePixelFormat { nv12, i420, yuy2 };

// One mode a camera node offers as a fixed format of its own: pixel format,
// picture size and frame rate. Every mode carries the camera's colour
// description (BT.601 matrix, limited range; BT.709 transfer and
// primaries, those of the sources, which nothing converts).
// Frames are packed: every row as wide as the picture, planes one after the
// other in one block.
//
// Thread rules: a value; callable from any thread.
struct NodeMode {
    NodePixelFormat format = NodePixelFormat::nv12;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint32_t rateNumerator = 0;  // frames per second as a fraction
    std::uint32_t rateDenominator = 1;

    bool operator==(const NodeMode&) const = default;

    // Bytes of the first plane's row, and of a whole packed frame; 0 for a
    // size that is not even in both directions.
    std::int32_t stride() const;
    std::size_t frameSize() const;
    // "NV12 1280x720 30/1".
    std::string text() const;

    // What a node for `camera` offers, in the order of preference: the
    // camera's own size, then 1280x720 and 640x480 where smaller; each at
    // the camera's rate and at half of it; each in NV12, I420 and YUY2. The
    // first is the camera's own mode (NV12 at its size and rate), the one a
    // consumer with no preference gets and the only one produced without a
    // conversion.
    static std::vector<NodeMode> offeredFor(const CameraNodeDescription& camera);
};

const char* nodePixelFormatName(NodePixelFormat format);
// The SPA video format id (spa/param/video/raw.h) of a pixel format, and the
// pixel format of an id; none for an id the node does not offer.
std::uint32_t spaVideoFormat(NodePixelFormat format);
std::optional<NodePixelFormat> nodePixelFormatOf(std::uint32_t spaFormat);

}  // namespace platform::pipewire
