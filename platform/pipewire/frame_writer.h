#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/media/pixel_buffer.h"
#include "platform/pipewire/node_mode.h"

struct SwsContext;

namespace platform::pipewire {

// Writes the camera's '420v' pictures into PipeWire buffers in one mode,
// packed (see NodeMode). The camera's own mode (NV12 at its size) is a copy
// of the two planes (one memcpy when the source is packed too); every other
// mode is one libswscale pass from the camera's picture into the buffer:
// bilinear (libswscale's fast paths, what any program asking it for
// SWS_BILINEAR gets), BT.601 limited range in and out. A picture of
// another shape is cut to the mode's shape around its centre first (a 4:3
// mode from a 16:9 camera shows the middle, nothing is stretched).
//
// Thread rules: one thread at a time per object.
class FrameWriter {
public:
    // The part of the source a mode shows: its centre, cut to the mode's
    // aspect (even offsets and sizes, so 4:2:0 chroma lines up).
    struct Crop {
        std::int32_t x = 0, y = 0, width = 0, height = 0;
    };
    static Crop cropFor(std::int32_t sourceWidth, std::int32_t sourceHeight, std::int32_t width,
                        std::int32_t height);

    // Empty when the sizes are not even or libswscale refuses the
    // conversion.
    static std::unique_ptr<FrameWriter> create(std::int32_t sourceWidth, std::int32_t sourceHeight,
                                               const NodeMode& mode);
    ~FrameWriter();
    FrameWriter(const FrameWriter&) = delete;
    FrameWriter& operator=(const FrameWriter&) = delete;

    const NodeMode& mode() const { return mode_; }
    // False for the camera's own mode, which is copied.
    bool converts() const { return scaler_ != nullptr; }

    // The bytes written (mode().frameSize()), or 0 when the source is not a
    // 2-plane 4:2:0 picture of the source size or the destination is too
    // small (nothing is written then).
    std::size_t write(const media::CVPixelBuffer& source, std::uint8_t* destination,
                      std::size_t capacity);

private:
    FrameWriter(std::int32_t sourceWidth, std::int32_t sourceHeight, const NodeMode& mode);

    const std::int32_t sourceWidth_;
    const std::int32_t sourceHeight_;
    const NodeMode mode_;
    Crop crop_;
    SwsContext* scaler_ = nullptr;
};

}  // namespace platform::pipewire
