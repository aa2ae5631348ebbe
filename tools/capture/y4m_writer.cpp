/*
 * Writes frames as YUV4MPEG2. The constructor turns the frame duration into a reduced rate
 * fraction, and the first writeFrame fixes the size and sends the header. Each frame then goes out
 * in one gathered write of the marker, the luma rows and a staging buffer holding the separated
 * chroma; both buffers are kept between frames. finish has nothing left to write.
 */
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
        // Reduces the fraction: a duration of value 2 at timescale 60 is 1/30 s, the gcd is 2, and
        // the header says F30:1.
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
    // A width of 0 means no header has gone out yet; this first frame's size then binds every
    // later frame.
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
        // The header states a single size, so a frame of another size returns false with the
        // reason in *error.
        return false;
    }

    // The marker and the luma rows go out from where they are; only the
    // chroma is copied, since Y4M wants its Cb and Cr pairs taken apart.
    const std::size_t chromaPlaneSize = frame->chromaWidth() * frame->chromaHeight();
    // resize keeps the capacity, so frames of an unchanged size allocate nothing after the first.
    staging_.resize(2 * chromaPlaneSize);
    std::uint8_t* u = staging_.data();
    std::uint8_t* v = staging_.data() + chromaPlaneSize;
    // Each chroma row holds Cb,Cr pairs: byte 2x goes to the U plane and byte 2x+1 to the V plane.
    for (std::size_t row = 0; row < frame->chromaHeight(); ++row) {
        const std::uint8_t* pairs = frame->chromaRow(row);
        for (std::size_t x = 0; x < frame->chromaWidth(); ++x) {
            *u++ = pairs[2 * x];
            *v++ = pairs[2 * x + 1];
        }
    }
    parts_.clear();
    // The minus one leaves out the marker's terminating null.
    parts_.push_back(iovec{const_cast<char*>(kFrameMarker), sizeof kFrameMarker - 1});
    OutputFile::addRows(parts_, frame->lumaRow(0), frame->lumaStride(), width_, height_);
    parts_.push_back(iovec{staging_.data(), staging_.size()});
    return output_.write(parts_, error);
}

bool Y4mWriter::finish(std::string*) {
    return true;
}

}  // namespace orvik::capture
