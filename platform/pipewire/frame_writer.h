#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/media/pixel_buffer.h"

namespace platform::pipewire {

// The pixel formats a camera node offers, each as a fixed format of its own.
enum class NodePixelFormat { nv12, i420 };

// Writes a '420v' picture into a PipeWire buffer, packed: every row as wide
// as the picture (stride = width), the planes one after the other. NV12 is a
// copy of the two planes (one memcpy when the source is packed too); I420
// splits the interleaved chroma into its two planes on the way, so it costs
// the same single pass over the frame.
//
// Thread rules: stateless; callable from any thread.
class FrameWriter {
public:
    // Bytes a packed picture of that size takes (both formats: w*h*3/2).
    static std::size_t packedSize(std::int32_t width, std::int32_t height);

    // The bytes written, or 0 when the source is not a 2-plane 4:2:0 picture
    // of the given size or the destination is too small (nothing is written
    // then).
    static std::size_t write(const media::CVPixelBuffer& source, NodePixelFormat format,
                             std::int32_t width, std::int32_t height, std::uint8_t* destination,
                             std::size_t capacity);
};

}  // namespace platform::pipewire
