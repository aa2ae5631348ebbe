// What orvik-feed makes of a source's bytes: demuxing and decoding through
// MediaSource (any container FFmpeg probes the bytes as), then each picture
// placed and converted by PictureConverter. No input may crash, hang, leak
// or write outside the buffer.
//
// Input: byte 0 picks the fit mode and a turn; the rest is the source, read
// from memory.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/media/pixel_buffer_pool.h"
#include "tools/feed/media_source.h"
#include "tools/feed/picture_converter.h"

namespace {

namespace media = platform::media;

// Small buffers keep the fuzzer fast; placement does not depend on the size.
const media::CVPixelBufferPoolRef& pool() {
    static const media::CVPixelBufferPoolRef made = [] {
        media::PixelBufferAttributes attributes;
        attributes.width = 96;
        attributes.height = 54;
        attributes.pixelFormatType = media::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;
        media::CVPixelBufferPoolRef p;
        media::CVPixelBufferPoolCreate(nullptr, &attributes, &p);
        return p;
    }();
    return made;
}

// Enough pictures to get past a decoder's start, few enough to stay fast.
constexpr int kPicturesPerInput = 6;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const Fit fit = data[0] % 3 == 0 ? Fit::contain : data[0] % 3 == 1 ? Fit::cover : Fit::stretch;
    {
        std::string error;
        // One decoding thread: starting a thread pool per input would be most
        // of the work, and a single thread makes every run reproducible.
        MediaSource::Settings settings;
        settings.decoderThreads = 1;
        auto source = MediaSource::openMemory(data + 1, size - 1, settings, &error);
        if (source) {
            PictureConverter converter(fit);
            converter.setRotation(data[0] / 3 % 4 * 90);
            for (int pass = 0; pass < 2; ++pass) {
                for (int i = 0; i < kPicturesPerInput; ++i) {
                    const MediaSource::Result r = source->next();
                    if (r != MediaSource::Result::picture) {
                        break;
                    }
                    media::CVPixelBufferRef buffer;
                    if (media::CVPixelBufferPoolCreatePixelBuffer(pool(), &buffer) ==
                        platform::kNoErr) {
                        converter.convert(source->picture(), buffer);
                    }
                }
                if (!source->rewind()) {
                    break;
                }
            }
            (void)source->description();
        }
    }
    orvik::fuzz::checkNoFdLeak();
    return 0;
}
