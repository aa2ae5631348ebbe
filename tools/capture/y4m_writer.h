#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/media/cm_time.h"
#include "tools/capture/frame_writer.h"
#include "tools/capture/output_file.h"

namespace orvik::capture {

// YUV4MPEG2, which ffmpeg, ffplay, mpv and GStreamer read from a file or a
// pipe: the stream header (size from the first frame, rate from the stream's
// frame duration) and then per frame "FRAME\n" and planar I420 -- the luma
// rows without their padding, then the interleaved CbCr pairs taken apart
// into a U plane and a V plane. 'C420mpeg2' is the chroma siting of NV12.
// The luma rows are written straight from the camera's buffer (writev);
// only the chroma, a third of the bytes, is copied to be taken apart.
//
// Thread rules: one thread at a time.
class Y4mWriter : public FrameWriter {
public:
    // frameDuration: invalid means 1/30 s.
    Y4mWriter(OutputFile& output, platform::media::CMTime frameDuration);

    bool writeFrame(const platform::media::CVPixelBufferRef& frame, std::string* error) override;
    bool finish(std::string* error) override;

private:
    OutputFile& output_;  // outlives the writer
    std::int64_t rateNumerator_;
    std::int64_t rateDenominator_;
    std::size_t width_ = 0;  // 0 until the header is out
    std::size_t height_ = 0;
    std::vector<std::uint8_t> staging_;  // the U and V planes of one frame, reused
    std::vector<iovec> parts_;           // reused
};

}  // namespace orvik::capture
