#pragma once

#include <cstdint>
#include <vector>

#include "tools/capture/frame_writer.h"
#include "tools/capture/locked_frame.h"
#include "tools/capture/output_file.h"

namespace orvik::capture {

// One frame as an 8-bit RGB PNG (libpng). The camera's Y'CbCr is video range
// (luma 16-235, chroma 16-240); it is converted with the BT.601 matrix, each
// chroma pair covering its 2x2 block of luma. Only the first frame is kept.
//
// Thread rules: one thread at a time.
class PngWriter : public FrameWriter {
public:
    explicit PngWriter(OutputFile& output) : output_(output) {}

    bool writeFrame(const platform::media::CVPixelBufferRef& frame, std::string* error) override;
    // Fails when no frame was written.
    bool finish(std::string* error) override;

    // width x height RGB triples, rows without padding.
    static std::vector<std::uint8_t> toRgb(const LockedFrame& frame);

private:
    OutputFile& output_;  // outlives the writer
    bool written_ = false;
};

}  // namespace orvik::capture
