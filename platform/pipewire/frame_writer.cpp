#include "platform/pipewire/frame_writer.h"

#include <cstring>

namespace platform::pipewire {

std::size_t FrameWriter::packedSize(std::int32_t width, std::int32_t height) {
    if (width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0) {
        return 0;
    }
    const auto w = static_cast<std::size_t>(width);
    const auto h = static_cast<std::size_t>(height);
    return w * h + w * h / 2;
}

std::size_t FrameWriter::write(const media::CVPixelBuffer& source, NodePixelFormat format,
                               std::int32_t width, std::int32_t height, std::uint8_t* destination,
                               std::size_t capacity) {
    const std::size_t size = packedSize(width, height);
    const media::PixelBufferLayout& layout = source.layout();
    if (size == 0 || destination == nullptr || capacity < size || layout.planeCount != 2 ||
        layout.width != width || layout.height != height || layout.planes[0].height != height ||
        layout.planes[1].height != height / 2 || layout.planes[0].width != width ||
        layout.planes[1].width != width / 2 ||
        layout.planes[0].bytesPerRow < static_cast<std::size_t>(width) ||
        layout.planes[1].bytesPerRow < static_cast<std::size_t>(width)) {
        return 0;
    }
    const auto w = static_cast<std::size_t>(width);
    const auto h = static_cast<std::size_t>(height);
    const std::uint8_t* luma = source.planeAddress(0);
    const std::uint8_t* chroma = source.planeAddress(1);
    const std::size_t lumaStride = layout.planes[0].bytesPerRow;
    const std::size_t chromaStride = layout.planes[1].bytesPerRow;

    // Luma, and for NV12 the chroma plane, as rows of w bytes.
    auto copyRows = [](std::uint8_t* to, const std::uint8_t* from, std::size_t stride,
                       std::size_t rowBytes, std::size_t rows) {
        if (stride == rowBytes) {
            std::memcpy(to, from, rowBytes * rows);
            return;
        }
        for (std::size_t y = 0; y < rows; ++y) {
            std::memcpy(to + y * rowBytes, from + y * stride, rowBytes);
        }
    };

    if (format == NodePixelFormat::nv12) {
        if (lumaStride == w && chromaStride == w && chroma == luma + w * h) {
            std::memcpy(destination, luma, size);  // packed already: one copy
        } else {
            copyRows(destination, luma, lumaStride, w, h);
            copyRows(destination + w * h, chroma, chromaStride, w, h / 2);
        }
        return size;
    }

    copyRows(destination, luma, lumaStride, w, h);
    std::uint8_t* u = destination + w * h;
    std::uint8_t* v = u + (w / 2) * (h / 2);
    for (std::size_t y = 0; y < h / 2; ++y) {
        const std::uint8_t* row = chroma + y * chromaStride;
        std::uint8_t* uRow = u + y * (w / 2);
        std::uint8_t* vRow = v + y * (w / 2);
        for (std::size_t x = 0; x < w / 2; ++x) {
            uRow[x] = row[2 * x];
            vRow[x] = row[2 * x + 1];
        }
    }
    return size;
}

}  // namespace platform::pipewire
