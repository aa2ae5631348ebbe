/*
 * Makes the pictures the sink tests feed and checks received ones against them. Four full-size
 * patterns are built once, each byte a hash of its column, row and a salt. A frame's index picks a
 * pattern modulo four and is stamped into the first eight luma bytes. fill() and recognise() work
 * on pixel buffers row by row, following the buffer's stride, and the Y4M writers emit the same
 * pictures with the chroma split into separate Cb and Cr planes.
 */
#include "tests/sink_process/frame_pattern.h"

#include <array>
#include <cstring>
#include <mutex>
#include <vector>

#include "shared/orvik_config.h"

namespace media = platform::media;

namespace orvik::sinktest {

namespace {

constexpr std::size_t kWidth = OrvikConfig::width;
constexpr std::size_t kHeight = OrvikConfig::height;
// Frames whose indices differ by a multiple of four share every pattern byte and differ only in
// their stamp.
constexpr std::size_t kVariants = 4;

// Tightly packed planes: luma kWidth x kHeight, CbCr pairs kWidth bytes x kHeight / 2.
struct Picture {
    std::vector<std::uint8_t> luma;
    std::vector<std::uint8_t> chroma;
};

// Scales each input by its own multiplier, XORs the three together, then mixes with shift-XOR and
// a multiply so that neighbouring bytes differ; only the low byte is kept.
std::uint8_t mix(std::size_t x, std::size_t y, std::size_t salt) {
    std::uint32_t h = static_cast<std::uint32_t>(x) * 2654435761u ^
                      static_cast<std::uint32_t>(y) * 2246822519u ^
                      static_cast<std::uint32_t>(salt) * 3266489917u;
    h ^= h >> 15;
    h *= 2246822519u;
    h ^= h >> 13;
    return static_cast<std::uint8_t>(h);
}

const std::array<Picture, kVariants>& variants() {
    static std::array<Picture, kVariants> pictures;
    static std::once_flag once;
    // call_once builds the patterns exactly once, even when several threads ask at the same time.
    std::call_once(once, [] {
        for (std::size_t v = 0; v < kVariants; ++v) {
            Picture& p = pictures[v];
            p.luma.resize(kWidth * kHeight);
            p.chroma.resize(kWidth * kHeight / 2);
            for (std::size_t y = 0; y < kHeight; ++y) {
                for (std::size_t x = 0; x < kWidth; ++x) {
                    // The salts keep planes and variants apart: variant v uses v*3+1 for luma,
                    // v*3+2 for Cb and v*3+3 for Cr, so variant 0 uses 1, 2, 3 and variant 1 uses
                    // 4, 5, 6.
                    p.luma[y * kWidth + x] = mix(x, y, v * 3 + 1);
                }
            }
            for (std::size_t y = 0; y < kHeight / 2; ++y) {
                for (std::size_t x = 0; x < kWidth; ++x) {
                    // Chroma rows interleave Cb and Cr, so an even x is a Cb byte and an odd x a
                    // Cr byte; x & 1 switches the salt between them.
                    p.chroma[y * kWidth + x] = mix(x, y, v * 3 + 2 + (x & 1));
                }
            }
        }
    });
    return pictures;
}

// The magic word comes first, then the index, each least significant byte first; index 5 gives
// bytes 4 to 7 as 05 00 00 00.
std::array<std::uint8_t, FramePattern::kStampSize> stamp(std::uint32_t index) {
    std::array<std::uint8_t, FramePattern::kStampSize> out{};
    const std::uint32_t words[2] = {FramePattern::kStampMagic, index};
    for (int w = 0; w < 2; ++w) {
        for (int b = 0; b < 4; ++b) {
            out[static_cast<std::size_t>(w * 4 + b)] =
                static_cast<std::uint8_t>(words[w] >> (8 * b));
        }
    }
    return out;
}

// Rows may be padded, so strides only need to reach kWidth, but plane count, size and plane
// heights must match exactly; a null buffer fails at once.
bool geometryFits(const media::CVPixelBufferRef& buffer) {
    return buffer && media::CVPixelBufferGetPlaneCount(buffer) == 2 &&
           media::CVPixelBufferGetWidth(buffer) == kWidth &&
           media::CVPixelBufferGetHeight(buffer) == kHeight &&
           media::CVPixelBufferGetBytesPerRowOfPlane(buffer, 0) >= kWidth &&
           media::CVPixelBufferGetBytesPerRowOfPlane(buffer, 1) >= kWidth &&
           media::CVPixelBufferGetHeightOfPlane(buffer, 0) == kHeight &&
           media::CVPixelBufferGetHeightOfPlane(buffer, 1) == kHeight / 2;
}

bool planeEquals(const std::uint8_t* plane, std::size_t stride, const std::uint8_t* expected,
                 std::size_t rows, std::size_t skipFirst) {
    for (std::size_t y = 0; y < rows; ++y) {
        // The first skipFirst bytes of row 0 are left out so the stamp is not compared; bytes past
        // kWidth in padded rows are never looked at.
        const std::size_t from = y == 0 ? skipFirst : 0;
        if (std::memcmp(plane + y * stride + from, expected + y * kWidth + from, kWidth - from) !=
            0) {
            return false;
        }
    }
    return true;
}

bool planeIsGrey(const std::uint8_t* plane, std::size_t stride, std::size_t rows) {
    static const std::vector<std::uint8_t> grey(kWidth, 0x80);
    for (std::size_t y = 0; y < rows; ++y) {
        if (std::memcmp(plane + y * stride, grey.data(), kWidth) != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool FramePattern::fill(const media::CVPixelBufferRef& buffer, std::uint32_t index) {
    if (!geometryFits(buffer) ||
        media::CVPixelBufferLockBaseAddress(buffer, 0) != platform::kNoErr) {
        return false;
    }
    const Picture& picture = variants()[index % kVariants];
    auto* luma = static_cast<std::uint8_t*>(media::CVPixelBufferGetBaseAddressOfPlane(buffer, 0));
    auto* chroma = static_cast<std::uint8_t*>(media::CVPixelBufferGetBaseAddressOfPlane(buffer, 1));
    const std::size_t lumaStride = media::CVPixelBufferGetBytesPerRowOfPlane(buffer, 0);
    const std::size_t chromaStride = media::CVPixelBufferGetBytesPerRowOfPlane(buffer, 1);
    for (std::size_t y = 0; y < kHeight; ++y) {
        std::memcpy(luma + y * lumaStride, picture.luma.data() + y * kWidth, kWidth);
    }
    for (std::size_t y = 0; y < kHeight / 2; ++y) {
        std::memcpy(chroma + y * chromaStride, picture.chroma.data() + y * kWidth, kWidth);
    }
    const auto s = stamp(index);
    // The stamp is written last and overwrites the pattern's first eight luma bytes of row 0.
    std::memcpy(luma, s.data(), s.size());
    media::CVPixelBufferUnlockBaseAddress(buffer, 0);
    return true;
}

FramePattern::Recognition FramePattern::recognise(const media::CVPixelBufferRef& buffer) {
    Recognition result;
    if (!geometryFits(buffer) ||
        media::CVPixelBufferLockBaseAddress(buffer, media::kCVPixelBufferLock_ReadOnly) !=
            platform::kNoErr) {
        // A buffer of the wrong shape, or one that cannot be locked, reports Kind::other with
        // index 0.
        return result;
    }
    const auto* luma =
        static_cast<const std::uint8_t*>(media::CVPixelBufferGetBaseAddressOfPlane(buffer, 0));
    const auto* chroma =
        static_cast<const std::uint8_t*>(media::CVPixelBufferGetBaseAddressOfPlane(buffer, 1));
    const std::size_t lumaStride = media::CVPixelBufferGetBytesPerRowOfPlane(buffer, 0);
    const std::size_t chromaStride = media::CVPixelBufferGetBytesPerRowOfPlane(buffer, 1);

    // Rebuilds the two little-endian words from the first eight luma bytes, the reverse of
    // stamp().
    std::uint32_t words[2] = {0, 0};
    for (int w = 0; w < 2; ++w) {
        for (int b = 0; b < 4; ++b) {
            words[w] |= static_cast<std::uint32_t>(luma[w * 4 + b]) << (8 * b);
        }
    }
    // A valid stamp makes the frame Kind::fed even when its pixels differ; pixelsMatch then
    // records whether all the other visible bytes equal the index's pattern, so index 1000005 is
    // checked against variant 1.
    if (words[0] == kStampMagic) {
        const Picture& picture = variants()[words[1] % kVariants];
        result.kind = Kind::fed;
        result.index = words[1];
        result.pixelsMatch =
            planeEquals(luma, lumaStride, picture.luma.data(), kHeight, kStampSize) &&
            planeEquals(chroma, chromaStride, picture.chroma.data(), kHeight / 2, 0);
    } else if (planeIsGrey(luma, lumaStride, kHeight) &&
               planeIsGrey(chroma, chromaStride, kHeight / 2)) {
        result.kind = Kind::placeholder;
    }
    media::CVPixelBufferUnlockBaseAddress(buffer, media::kCVPixelBufferLock_ReadOnly);
    return result;
}

// y4mHeader(1920, 1080) gives YUV4MPEG2 W1920 H1080 F30:1 Ip A1:1 C420jpeg and a newline: 30
// frames per second, progressive, square pixels.
std::string FramePattern::y4mHeader(int width, int height, const char* colourspace) {
    return "YUV4MPEG2 W" + std::to_string(width) + " H" + std::to_string(height) +
           " F30:1 Ip A1:1 " + colourspace + "\n";
}

bool FramePattern::writeY4mFrame(std::FILE* out, std::uint32_t index) {
    const Picture& picture = variants()[index % kVariants];
    std::vector<std::uint8_t> luma = picture.luma;
    const auto s = stamp(index);
    std::memcpy(luma.data(), s.data(), s.size());
    std::vector<std::uint8_t> cb(kWidth * kHeight / 4);
    std::vector<std::uint8_t> cr(kWidth * kHeight / 4);
    // Splits the interleaved pairs: pair i's even byte goes to Cb and its odd byte to Cr, each
    // plane a quarter the size of luma.
    for (std::size_t i = 0; i < cb.size(); ++i) {
        cb[i] = picture.chroma[2 * i];
        cr[i] = picture.chroma[2 * i + 1];
    }
    return std::fputs("FRAME\n", out) >= 0 &&
           std::fwrite(luma.data(), 1, luma.size(), out) == luma.size() &&
           std::fwrite(cb.data(), 1, cb.size(), out) == cb.size() &&
           std::fwrite(cr.data(), 1, cr.size(), out) == cr.size();
}

bool FramePattern::writeY4mFile(const std::string& path, std::uint32_t first, std::uint32_t count) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) {
        return false;
    }
    bool ok = std::fputs(y4mHeader(OrvikConfig::width, OrvikConfig::height).c_str(), out) >= 0;
    for (std::uint32_t i = 0; ok && i < count; ++i) {
        ok = writeY4mFrame(out, first + i);
    }
    // The file is closed even after a failed write; the result is true only when the header, every
    // frame and the close all succeeded.
    return std::fclose(out) == 0 && ok;
}

}  // namespace orvik::sinktest
