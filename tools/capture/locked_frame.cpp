/*
 * lock checks that a pixel buffer is a two-plane 420v with consistent plane sizes, takes a
 * read-only lock on its memory and returns a LockedFrame holding both the buffer and the lock. The
 * destructor releases the lock. The move constructor takes the buffer, so only the object that
 * ends up holding it unlocks.
 */
#include "tools/capture/locked_frame.h"

namespace orvik::capture {

namespace media = platform::media;

std::optional<LockedFrame> LockedFrame::lock(media::CVPixelBufferRef buffer, std::string* error) {
    if (!buffer) {
        *error = "a frame without an image";
        return std::nullopt;
    }
    // Format and plane count are checked before any query of plane 1.
    if (media::CVPixelBufferGetPixelFormatType(buffer) !=
            media::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange ||
        media::CVPixelBufferGetPlaneCount(buffer) != 2) {
        *error = "a frame in a pixel format other than 420v";
        return std::nullopt;
    }
    const std::size_t width = media::CVPixelBufferGetWidthOfPlane(buffer, 0);
    const std::size_t height = media::CVPixelBufferGetHeightOfPlane(buffer, 0);
    const std::size_t chromaWidth = media::CVPixelBufferGetWidthOfPlane(buffer, 1);
    const std::size_t chromaHeight = media::CVPixelBufferGetHeightOfPlane(buffer, 1);
    const std::size_t lumaStride = media::CVPixelBufferGetBytesPerRowOfPlane(buffer, 0);
    const std::size_t chromaStride = media::CVPixelBufferGetBytesPerRowOfPlane(buffer, 1);
    // The writers rely on this geometry; the platform checked that the planes
    // lie inside the memory.
    if (width == 0 || height == 0 || chromaWidth != (width + 1) / 2 ||
        chromaHeight != (height + 1) / 2 || lumaStride < width || chromaStride < 2 * chromaWidth) {
        *error = "a frame whose planes do not fit its size";
        return std::nullopt;
    }
    // Locking comes after every check, so the earlier returns have nothing to unlock.
    if (media::CVPixelBufferLockBaseAddress(buffer, media::kCVPixelBufferLock_ReadOnly) !=
        platform::kNoErr) {
        *error = "a frame that cannot be locked for reading";
        return std::nullopt;
    }
    // Built right after locking, so each later return, including the null-plane one, unlocks
    // through the destructor.
    LockedFrame frame(buffer);
    frame.width_ = width;
    frame.height_ = height;
    frame.chromaWidth_ = chromaWidth;
    frame.chromaHeight_ = chromaHeight;
    frame.lumaStride_ = lumaStride;
    frame.chromaStride_ = chromaStride;
    frame.luma_ =
        static_cast<const std::uint8_t*>(media::CVPixelBufferGetBaseAddressOfPlane(buffer, 0));
    frame.chroma_ =
        static_cast<const std::uint8_t*>(media::CVPixelBufferGetBaseAddressOfPlane(buffer, 1));
    if (frame.luma_ == nullptr || frame.chroma_ == nullptr) {
        *error = "a frame without memory";
        return std::nullopt;  // the destructor unlocks
    }
    // Moved out via the move constructor; the local's empty buffer_ keeps its destructor from
    // unlocking.
    return frame;
}

// The destructor's buffer_ check relies on the moved-from reference being empty, so the lock is
// released once.
LockedFrame::LockedFrame(LockedFrame&& other) noexcept
    : buffer_(std::move(other.buffer_)),
      width_(other.width_),
      height_(other.height_),
      chromaWidth_(other.chromaWidth_),
      chromaHeight_(other.chromaHeight_),
      luma_(other.luma_),
      chroma_(other.chroma_),
      lumaStride_(other.lumaStride_),
      chromaStride_(other.chromaStride_) {}

LockedFrame::~LockedFrame() {
    if (buffer_) {
        // Unlocks with the same read-only flag the lock used.
        media::CVPixelBufferUnlockBaseAddress(buffer_, media::kCVPixelBufferLock_ReadOnly);
    }
}

}  // namespace orvik::capture
