#pragma once

#include <string>

#include "platform/media/pixel_buffer.h"

namespace orvik::capture {

// Turns received frames into an output format. A writer reads the frame while
// writeFrame runs and keeps no reference afterwards, so the camera gets its
// buffer back as soon as the caller drops the sample.
//
// Thread rules: one thread at a time.
class FrameWriter {
public:
    virtual ~FrameWriter() = default;
    // False with *error when the frame cannot be written; the output then
    // holds every earlier frame whole.
    virtual bool writeFrame(const platform::media::CVPixelBufferRef& frame, std::string* error) = 0;
    // Completes the output after the last frame.
    virtual bool finish(std::string* error) = 0;
};

}  // namespace orvik::capture
