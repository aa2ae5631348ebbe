// FrameWriter: what a PipeWire consumer receives, byte for byte, for both
// formats and for sources whose rows are padded or packed.
#include "platform/pipewire/frame_writer.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/media/memfd_region.h"
#include "platform/media/pixel_buffer.h"

namespace {

using platform::pipewire::FrameWriter;
using platform::pipewire::NodePixelFormat;
namespace media = platform::media;

// A '420v' picture whose every visible byte differs from its neighbours:
// luma (x, y) = x + 7y, chroma Cb = 3x + 11y + 1, Cr = 5x + 13y + 2 (mod 256).
media::CVPixelBufferRef makePicture(std::int32_t width, std::int32_t height) {
    media::PixelBufferLayout layout;
    EXPECT_EQ(media::PixelBufferLayout::make(media::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange,
                                             width, height, &layout),
              platform::kNoErr);
    std::shared_ptr<media::MemfdRegion> region;
    EXPECT_EQ(media::MemfdRegion::create("frame-writer-test", layout.dataSize, &region),
              platform::kNoErr);
    auto buffer = std::make_shared<media::CVPixelBuffer>(region, layout, nullptr);
    for (std::int32_t y = 0; y < height; ++y) {
        std::uint8_t* row = buffer->planeAddress(0) + y * layout.planes[0].bytesPerRow;
        for (std::int32_t x = 0; x < width; ++x) {
            row[x] = static_cast<std::uint8_t>(x + 7 * y);
        }
    }
    for (std::int32_t y = 0; y < height / 2; ++y) {
        std::uint8_t* row = buffer->planeAddress(1) + y * layout.planes[1].bytesPerRow;
        for (std::int32_t x = 0; x < width / 2; ++x) {
            row[2 * x] = static_cast<std::uint8_t>(3 * x + 11 * y + 1);
            row[2 * x + 1] = static_cast<std::uint8_t>(5 * x + 13 * y + 2);
        }
    }
    return buffer;
}

// The packed picture a consumer expects.
std::vector<std::uint8_t> expected(NodePixelFormat format, std::int32_t width,
                                   std::int32_t height) {
    std::vector<std::uint8_t> out;
    for (std::int32_t y = 0; y < height; ++y) {
        for (std::int32_t x = 0; x < width; ++x) {
            out.push_back(static_cast<std::uint8_t>(x + 7 * y));
        }
    }
    auto cb = [](int x, int y) { return static_cast<std::uint8_t>(3 * x + 11 * y + 1); };
    auto cr = [](int x, int y) { return static_cast<std::uint8_t>(5 * x + 13 * y + 2); };
    if (format == NodePixelFormat::nv12) {
        for (int y = 0; y < height / 2; ++y) {
            for (int x = 0; x < width / 2; ++x) {
                out.push_back(cb(x, y));
                out.push_back(cr(x, y));
            }
        }
    } else {
        for (int y = 0; y < height / 2; ++y) {
            for (int x = 0; x < width / 2; ++x) {
                out.push_back(cb(x, y));
            }
        }
        for (int y = 0; y < height / 2; ++y) {
            for (int x = 0; x < width / 2; ++x) {
                out.push_back(cr(x, y));
            }
        }
    }
    return out;
}

struct Case {
    const char* name;
    NodePixelFormat format;
    std::int32_t width;
    std::int32_t height;
};

class FrameWriterTest : public testing::TestWithParam<Case> {};

TEST_P(FrameWriterTest, WritesThePackedPictureAndNothingBeyond) {
    const Case& c = GetParam();
    const auto picture = makePicture(c.width, c.height);
    const std::vector<std::uint8_t> want = expected(c.format, c.width, c.height);
    ASSERT_EQ(FrameWriter::packedSize(c.width, c.height), want.size());

    std::vector<std::uint8_t> out(want.size() + 16, 0xEE);
    ASSERT_EQ(FrameWriter::write(*picture, c.format, c.width, c.height, out.data(), out.size()),
              want.size());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), out.begin()));
    for (std::size_t i = want.size(); i < out.size(); ++i) {
        ASSERT_EQ(out[i], 0xEE) << "wrote past the picture at " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, FrameWriterTest,
                         testing::Values(Case{"nv12_padded_rows", NodePixelFormat::nv12, 6, 4},
                                         Case{"nv12_packed", NodePixelFormat::nv12, 64, 4},
                                         Case{"nv12_full_hd", NodePixelFormat::nv12, 1920, 1080},
                                         Case{"i420_padded_rows", NodePixelFormat::i420, 6, 4},
                                         Case{"i420_full_hd", NodePixelFormat::i420, 1920, 1080}),
                         [](const testing::TestParamInfo<Case>& param) {
                             return std::string(param.param.name);
                         });

TEST(FrameWriter, RefusesWhatDoesNotFitAndWritesNothing) {
    const auto picture = makePicture(64, 4);
    const std::size_t size = FrameWriter::packedSize(64, 4);
    std::vector<std::uint8_t> out(size, 0xEE);
    struct Refused {
        const char* why;
        std::int32_t width, height;
        std::size_t capacity;
    } cases[] = {
        {"destination one byte short", 64, 4, size - 1},
        {"another width than the source", 62, 4, size},
        {"another height than the source", 64, 2, size},
        {"odd size", 63, 4, size},
    };
    for (const Refused& r : cases) {
        EXPECT_EQ(FrameWriter::write(*picture, NodePixelFormat::nv12, r.width, r.height, out.data(),
                                     r.capacity),
                  0u)
            << r.why;
        EXPECT_EQ(FrameWriter::write(*picture, NodePixelFormat::i420, r.width, r.height, out.data(),
                                     r.capacity),
                  0u)
            << r.why;
    }
    for (std::uint8_t b : out) {
        ASSERT_EQ(b, 0xEE);
    }
    EXPECT_EQ(FrameWriter::write(*picture, NodePixelFormat::nv12, 64, 4, nullptr, size), 0u);
}

}  // namespace
