#include "platform/media/pixel_buffer.h"

namespace platform::media {

namespace {

// The chroma plane starts on its own page so each plane can be mapped or
// handed to a device on its own; the whole block is a whole number of pages.
constexpr std::size_t kPlaneAlignment = 4096;

bool alignUp(std::size_t value, std::size_t alignment, std::size_t* out) {
    std::size_t sum = 0;
    if (__builtin_add_overflow(value, alignment - 1, &sum)) {
        return false;
    }
    *out = sum / alignment * alignment;
    return true;
}

// Bytes one sample takes in each plane of '420v': a luma byte, a CbCr pair.
constexpr std::size_t kBytesPerSample420v[kMaxPlanes] = {1, 2};

}  // namespace

OSStatus PixelBufferLayout::make(FourCharCode pixelFormat, std::int32_t width, std::int32_t height,
                                 PixelBufferLayout* out) {
    if (out == nullptr) {
        return status::kInvalidArgument;
    }
    if (pixelFormat != kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange) {
        return status::kUnsupportedPixelFormat;
    }
    // 4:2:0 subsampling needs even dimensions so chroma covers luma exactly.
    if (width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0) {
        return status::kInvalidArgument;
    }
    PixelBufferLayout layout;
    layout.pixelFormat = pixelFormat;
    layout.width = width;
    layout.height = height;
    layout.planeCount = 2;
    const PlaneLayout luma{0, 0, width, height};
    const PlaneLayout chroma{0, 0, width / 2, height / 2};
    layout.planes = {luma, chroma};

    std::size_t offset = 0;
    for (std::size_t i = 0; i < layout.planeCount; ++i) {
        PlaneLayout& plane = layout.planes[i];
        std::size_t planeBytes = 0;
        if (!alignUp(offset, kPlaneAlignment, &plane.offset) ||
            !alignUp(static_cast<std::size_t>(plane.width) * kBytesPerSample420v[i], kRowAlignment,
                     &plane.bytesPerRow) ||
            __builtin_mul_overflow(plane.bytesPerRow, static_cast<std::size_t>(plane.height),
                                   &planeBytes) ||
            __builtin_add_overflow(plane.offset, planeBytes, &offset)) {
            return status::kInvalidArgument;
        }
    }
    if (!alignUp(offset, kPlaneAlignment, &layout.dataSize)) {
        return status::kInvalidArgument;
    }
    *out = layout;
    return kNoErr;
}

bool PixelBufferLayout::isConsistent() const {
    // Every field may come from another process: check each before any use,
    // and every sum and product for overflow.
    if (pixelFormat != kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange || planeCount != 2 ||
        width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0 || dataSize == 0) {
        return false;
    }
    const std::int32_t expectedWidth[kMaxPlanes] = {width, width / 2};
    const std::int32_t expectedHeight[kMaxPlanes] = {height, height / 2};
    std::size_t begins[kMaxPlanes] = {};
    std::size_t ends[kMaxPlanes] = {};
    for (std::size_t i = 0; i < planeCount; ++i) {
        const PlaneLayout& plane = planes[i];
        if (plane.width != expectedWidth[i] || plane.height != expectedHeight[i]) {
            return false;
        }
        std::size_t rowBytes = 0;
        std::size_t planeBytes = 0;
        std::size_t end = 0;
        if (__builtin_mul_overflow(static_cast<std::size_t>(plane.width), kBytesPerSample420v[i],
                                   &rowBytes) ||
            plane.bytesPerRow < rowBytes ||
            __builtin_mul_overflow(plane.bytesPerRow, static_cast<std::size_t>(plane.height),
                                   &planeBytes) ||
            __builtin_add_overflow(plane.offset, planeBytes, &end) || end > dataSize) {
            return false;
        }
        begins[i] = plane.offset;
        ends[i] = end;
    }
    for (std::size_t i = 0; i < planeCount; ++i) {
        for (std::size_t j = i + 1; j < planeCount; ++j) {
            if (begins[i] < ends[j] && begins[j] < ends[i]) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace platform::media
