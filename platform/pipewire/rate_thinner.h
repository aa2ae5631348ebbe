#pragma once

#include <cstdint>

namespace platform::pipewire {

// Brings a camera's frames down to a consumer's lower rate (30 -> 15 fps) by
// their presentation times: a frame is kept when at least the kept rate's
// interval, less half a camera frame for jitter, has passed since the last
// kept one. A time that goes back (a new feeder's clock) starts again, and
// a camera that already runs slower than the kept rate loses nothing.
//
// Thread rules: one thread at a time (the node's PipeWire thread).
class RateThinner {
public:
    // `keepInterval` ns between kept frames (0: keep every frame);
    // `cameraFrame` ns between the camera's frames. Forgets the last kept
    // frame.
    void reset(std::int64_t keepInterval, std::int64_t cameraFrame);
    // Whether the frame with this presentation time (ns) is passed over.
    // Frames without a time (negative) are kept.
    bool passOver(std::int64_t presentationTime);

private:
    std::int64_t keepInterval_ = 0;
    std::int64_t cameraFrame_ = 0;
    std::int64_t lastKept_ = -1;
};

}  // namespace platform::pipewire
