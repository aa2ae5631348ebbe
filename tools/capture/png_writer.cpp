/*
 * Encodes the first frame it receives as an RGB PNG and sends it to the OutputFile in a single
 * write; later frames are ignored, and finish fails if no frame came. toRgb converts the locked
 * Y'CbCr planes to RGB with integer fixed-point arithmetic, and libpng's simplified API then
 * encodes the result in memory in two passes.
 */
#include "tools/capture/png_writer.h"

#include <png.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace orvik::capture {

namespace {

// BT.601, video range, in 8.8 fixed point: 255/219 = 1.164 for luma,
// 1.596 and 2.018 for Cr->R and Cb->B, 0.391 and 0.813 for G.
constexpr int kLuma = 298;
constexpr int kCrToR = 409;
constexpr int kCbToG = 100;
constexpr int kCrToG = 208;
constexpr int kCbToB = 516;

// Drops the 8 fractional bits and limits the result to 0-255; for example, white luma 235 gives
// 298*219+128 = 65390, and 65390>>8 = 255.
std::uint8_t clamp(int value) {
    return static_cast<std::uint8_t>(std::clamp(value >> 8, 0, 255));
}

}  // namespace

std::vector<std::uint8_t> PngWriter::toRgb(const LockedFrame& frame) {
    const std::size_t width = frame.width();
    std::vector<std::uint8_t> rgb(width * frame.height() * 3);
    std::uint8_t* out = rgb.data();
    for (std::size_t row = 0; row < frame.height(); ++row) {
        const std::uint8_t* luma = frame.lumaRow(row);
        // Chroma is half height and half width, so rows 2k and 2k+1 share chroma row k, and pixels
        // 2j and 2j+1 share the Cb,Cr pair at bytes 2j and 2j+1.
        const std::uint8_t* chroma = frame.chromaRow(row / 2);
        for (std::size_t x = 0; x < width; ++x) {
            const int y = kLuma * (luma[x] - 16) + 128;
            const int cb = chroma[(x / 2) * 2] - 128;
            const int cr = chroma[(x / 2) * 2 + 1] - 128;
            *out++ = clamp(y + kCrToR * cr);
            *out++ = clamp(y - kCbToG * cb - kCrToG * cr);
            *out++ = clamp(y + kCbToB * cb);
        }
    }
    return rgb;
}

bool PngWriter::writeFrame(const platform::media::CVPixelBufferRef& buffer, std::string* error) {
    if (written_) {
        return true;  // a snapshot is one picture
    }
    std::vector<std::uint8_t> rgb;
    png_image image{};
    {
        std::optional<LockedFrame> frame = LockedFrame::lock(buffer, error);
        if (!frame) {
            return false;
        }
        rgb = toRgb(*frame);
        image.width = static_cast<png_uint_32>(frame->width());
        image.height = static_cast<png_uint_32>(frame->height());
    }
    image.version = PNG_IMAGE_VERSION;
    image.format = PNG_FORMAT_RGB;

    // The simplified API reports failures in the image, without longjmp
    // through our frames. First ask for the size, then encode into memory.
    png_alloc_size_t size = 0;
    // A null buffer asks only for the encoded size, and a zero size is also treated as a failure.
    if (png_image_write_to_memory(&image, nullptr, &size, 0, rgb.data(), 0, nullptr) == 0 ||
        size == 0) {
        *error = std::string("cannot encode the PNG: ") + image.message;
        png_image_free(&image);
        return false;
    }
    std::vector<std::uint8_t> encoded(size);
    if (png_image_write_to_memory(&image, encoded.data(), &size, 0, rgb.data(), 0, nullptr) == 0) {
        *error = std::string("cannot encode the PNG: ") + image.message;
        png_image_free(&image);
        return false;
    }
    png_image_free(&image);
    if (!output_.write(encoded.data(), size, error)) {
        return false;
    }
    written_ = true;
    return true;
}

bool PngWriter::finish(std::string* error) {
    if (!written_) {
        *error = "no frame arrived for the snapshot";
        return false;
    }
    return true;
}

}  // namespace orvik::capture
