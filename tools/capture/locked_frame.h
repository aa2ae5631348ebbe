#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/media/pixel_buffer.h"

namespace orvik::capture {

// A '420v' frame locked for reading, with its two planes at hand: luma
// width x height bytes, then CbCr pairs (chromaWidth x chromaHeight pairs),
// each plane's rows `stride` bytes apart (padding after the samples). The
// lock goes with the object.
//
// Thread rules: one thread; the frame must stay unchanged while locked (frames
// from the camera are read-only here).
class LockedFrame {
public:
    // nullopt with *error for anything but a complete '420v' buffer.
    static std::optional<LockedFrame> lock(platform::media::CVPixelBufferRef buffer,
                                           std::string* error);
    ~LockedFrame();
    LockedFrame(LockedFrame&& other) noexcept;
    LockedFrame& operator=(LockedFrame&&) = delete;
    LockedFrame(const LockedFrame&) = delete;
    LockedFrame& operator=(const LockedFrame&) = delete;

    std::size_t width() const { return width_; }
    std::size_t height() const { return height_; }
    std::size_t chromaWidth() const { return chromaWidth_; }  // CbCr pairs per row
    std::size_t chromaHeight() const { return chromaHeight_; }
    std::size_t lumaStride() const { return lumaStride_; }
    std::size_t chromaStride() const { return chromaStride_; }
    const std::uint8_t* lumaRow(std::size_t row) const { return luma_ + row * lumaStride_; }
    const std::uint8_t* chromaRow(std::size_t row) const { return chroma_ + row * chromaStride_; }

private:
    explicit LockedFrame(platform::media::CVPixelBufferRef buffer) : buffer_(std::move(buffer)) {}

    platform::media::CVPixelBufferRef buffer_;  // empty once moved from
    std::size_t width_ = 0;
    std::size_t height_ = 0;
    std::size_t chromaWidth_ = 0;
    std::size_t chromaHeight_ = 0;
    const std::uint8_t* luma_ = nullptr;
    const std::uint8_t* chroma_ = nullptr;
    std::size_t lumaStride_ = 0;
    std::size_t chromaStride_ = 0;
};

}  // namespace orvik::capture
