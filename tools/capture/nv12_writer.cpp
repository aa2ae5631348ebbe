/*
 * Writes each frame as headerless NV12 to an OutputFile: the first frame fixes the size, and each
 * frame's luma rows and then its chroma rows go out as parts collected in parts_, which
 * OutputFile::write uses up.
 */
#include "tools/capture/nv12_writer.h"

#include <string>

#include "tools/capture/locked_frame.h"

namespace orvik::capture {

bool Nv12Writer::writeFrame(const platform::media::CVPixelBufferRef& buffer, std::string* error) {
    std::optional<LockedFrame> frame = LockedFrame::lock(buffer, error);
    if (!frame) {
        return false;
    }
    if (width_ == 0) {
        width_ = frame->width();
        height_ = frame->height();
    } else if (frame->width() != width_ || frame->height() != height_) {
        *error = "the frame size changed, which raw NV12 cannot carry";
        return false;
    }
    // Straight from the camera's buffer: no copy.
    parts_.clear();
    OutputFile::addRows(parts_, frame->lumaRow(0), frame->lumaStride(), width_, height_);
    // A chroma row interleaves Cb and Cr, so it holds twice chromaWidth bytes.
    OutputFile::addRows(parts_, frame->chromaRow(0), frame->chromaStride(),
                        2 * frame->chromaWidth(), frame->chromaHeight());
    return output_.write(parts_, error);
}

bool Nv12Writer::finish(std::string*) {
    return true;
}

}  // namespace orvik::capture
