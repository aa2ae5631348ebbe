#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/media/pixel_buffer.h"

namespace orvik::sinktest {

// The pictures the sink tests feed, and how a received picture is recognised.
//
// Frame `index` starts its luma plane with a stamp (a magic word, then the
// index, little-endian); every other visible byte of both planes comes from
// one of a few full-size patterns chosen by the index, different in every
// row and column, so a frame whose bytes moved, changed or were cut short
// does not match. The camera's placeholder is every visible byte 128.
//
// Thread rules: callable from any thread (the patterns are made once).
class FramePattern {
public:
    static constexpr std::uint32_t kStampMagic = 0x4B4E4953;  // "SINK"
    static constexpr std::size_t kStampSize = 8;

    enum class Kind { placeholder, fed, other };
    struct Recognition {
        Kind kind = Kind::other;
        std::uint32_t index = 0;   // fed frames
        bool pixelsMatch = false;  // fed frames: every visible byte as written
    };

    // Writes frame `index` into a writable 1920x1080 '420v' buffer.
    static bool fill(const platform::media::CVPixelBufferRef& buffer, std::uint32_t index);
    // Looks at every visible byte of a received buffer.
    static Recognition recognise(const platform::media::CVPixelBufferRef& buffer);

    // YUV4MPEG2 stream header for 4:2:0 pictures.
    static std::string y4mHeader(int width, int height, const char* colourspace = "C420jpeg");
    // Writes frame `index` as one Y4M frame (FRAME line, then I420 planes).
    static bool writeY4mFrame(std::FILE* out, std::uint32_t index);
    // Writes a whole 1920x1080 file of frames first..first+count-1.
    static bool writeY4mFile(const std::string& path, std::uint32_t first, std::uint32_t count);
};

}  // namespace orvik::sinktest
