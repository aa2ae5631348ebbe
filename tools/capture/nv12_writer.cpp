#include "tools/capture/nv12_writer.h"

#include <cstring>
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
    const std::size_t chromaRowSize = 2 * frame->chromaWidth();
    staging_.resize(width_ * height_ + chromaRowSize * frame->chromaHeight());
    std::uint8_t* out = staging_.data();
    for (std::size_t row = 0; row < height_; ++row, out += width_) {
        std::memcpy(out, frame->lumaRow(row), width_);
    }
    for (std::size_t row = 0; row < frame->chromaHeight(); ++row, out += chromaRowSize) {
        std::memcpy(out, frame->chromaRow(row), chromaRowSize);
    }
    return output_.write(staging_.data(), staging_.size(), error);
}

bool Nv12Writer::finish(std::string*) {
    return true;
}

}  // namespace orvik::capture
