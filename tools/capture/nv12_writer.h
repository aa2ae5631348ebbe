#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tools/capture/frame_writer.h"
#include "tools/capture/output_file.h"

namespace orvik::capture {

// Raw NV12, no header: per frame the luma rows, then the interleaved CbCr
// rows, each without its padding (what `ffmpeg -f rawvideo -pix_fmt nv12
// -s WxH` reads). The frame size may not change within one output. Rows go
// out straight from the camera's buffer (writev): nothing is copied.
//
// Thread rules: one thread at a time.
class Nv12Writer : public FrameWriter {
public:
    explicit Nv12Writer(OutputFile& output) : output_(output) {}

    bool writeFrame(const platform::media::CVPixelBufferRef& frame, std::string* error) override;
    bool finish(std::string* error) override;

private:
    OutputFile& output_;  // outlives the writer
    std::size_t width_ = 0;
    std::size_t height_ = 0;
    std::vector<iovec> parts_;  // reused
};

}  // namespace orvik::capture
