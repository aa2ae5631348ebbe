#include "tools/capture/y4m_writer.h"

#include <cstring>
#include <numeric>
#include <string>

#include "tools/capture/locked_frame.h"

namespace orvik::capture {

namespace {
constexpr char kFrameMarker[] = "FRAME\n";
}

Y4mWriter::Y4mWriter(OutputFile& output, platform::media::CMTime frameDuration)
    : output_(output), rateNumerator_(30), rateDenominator_(1) {
    // frames per second = timescale / value
    if (platform::media::CMTimeIsValid(frameDuration) && frameDuration.value > 0) {
        const std::int64_t divisor =
            std::gcd(frameDuration.value, std::int64_t{frameDuration.timescale});
        rateNumerator_ = frameDuration.timescale / divisor;
        rateDenominator_ = frameDuration.value / divisor;
    }
}

bool Y4mWriter::writeFrame(const platform::media::CVPixelBufferRef& buffer, std::string* error) {
    std::optional<LockedFrame> frame = LockedFrame::lock(buffer, error);
    if (!frame) {
        return false;
    }
    if (width_ == 0) {
        width_ = frame->width();
        height_ = frame->height();
        const std::string header = "YUV4MPEG2 W" + std::to_string(width_) + " H" +
                                   std::to_string(height_) + " F" + std::to_string(rateNumerator_) +
                                   ":" + std::to_string(rateDenominator_) + " Ip A1:1 C420mpeg2\n";
        if (!output_.write(header.data(), header.size(), error)) {
            return false;
        }
    } else if (frame->width() != width_ || frame->height() != height_) {
        *error = "the frame size changed from " + std::to_string(width_) + "x" +
                 std::to_string(height_) + " to " + std::to_string(frame->width()) + "x" +
                 std::to_string(frame->height()) + ", which Y4M cannot carry";
        return false;
    }

    const std::size_t markerSize = sizeof kFrameMarker - 1;
    const std::size_t lumaSize = width_ * height_;
    const std::size_t chromaPlaneSize = frame->chromaWidth() * frame->chromaHeight();
    staging_.resize(markerSize + lumaSize + 2 * chromaPlaneSize);
    std::uint8_t* out = staging_.data();
    std::memcpy(out, kFrameMarker, markerSize);
    out += markerSize;
    for (std::size_t row = 0; row < height_; ++row, out += width_) {
        std::memcpy(out, frame->lumaRow(row), width_);
    }
    std::uint8_t* u = out;
    std::uint8_t* v = out + chromaPlaneSize;
    for (std::size_t row = 0; row < frame->chromaHeight(); ++row) {
        const std::uint8_t* pairs = frame->chromaRow(row);
        for (std::size_t x = 0; x < frame->chromaWidth(); ++x) {
            *u++ = pairs[2 * x];
            *v++ = pairs[2 * x + 1];
        }
    }
    return output_.write(staging_.data(), staging_.size(), error);
}

bool Y4mWriter::finish(std::string*) {
    return true;
}

}  // namespace orvik::capture
