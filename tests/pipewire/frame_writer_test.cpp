// FrameWriter and NodeMode: the modes a camera node offers, and what a
// PipeWire consumer receives in them (the process tests compare the
// conversions byte for byte with libswscale's own).
#include "platform/pipewire/frame_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/media/memfd_region.h"
#include "platform/media/pixel_buffer.h"

namespace {

using platform::pipewire::CameraNodeDescription;
using platform::pipewire::FrameWriter;
using platform::pipewire::NodeMode;
using platform::pipewire::NodePixelFormat;
namespace media = platform::media;

// Only size and rate numerator are set. Other fields keep CameraNodeDescription's defaults.
CameraNodeDescription description(std::int32_t width, std::int32_t height,
                                  std::uint32_t rate = 30) {
    CameraNodeDescription d;
    d.width = width;
    d.height = height;
    d.frameRateNumerator = rate;
    return d;
}

// A '420v' picture whose every visible byte differs from its neighbours:
// luma (x, y) = x + 7y, chroma Cb = 3x + 11y + 1, Cr = 5x + 13y + 2 (mod 256).
media::CVPixelBufferRef makePicture(std::int32_t width, std::int32_t height) {
    // The layout decides bytesPerRow, which can exceed the width, so the rows below are addressed
    // by bytesPerRow and not by width.
    media::PixelBufferLayout layout;
    EXPECT_EQ(media::PixelBufferLayout::make(media::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange,
                                             width, height, &layout),
              platform::kNoErr);
    std::shared_ptr<media::MemfdRegion> region;
    EXPECT_EQ(media::MemfdRegion::create("frame-writer-test", layout.dataSize, &region),
              platform::kNoErr);
    auto buffer = std::make_shared<media::CVPixelBuffer>(region, layout, nullptr);
    for (std::int32_t y = 0; y < height; ++y) {
        // For example, luma at x=2, y=1 is 2 + 7 = 9.
        std::uint8_t* row = buffer->planeAddress(0) + y * layout.planes[0].bytesPerRow;
        for (std::int32_t x = 0; x < width; ++x) {
            row[x] = static_cast<std::uint8_t>(x + 7 * y);
        }
    }
    // Plane 1 holds half-height rows of interleaved Cb,Cr pairs, one pair per 2x2 block. For
    // example, the pair at x=1, y=1 is Cb 15 and Cr 20.
    for (std::int32_t y = 0; y < height / 2; ++y) {
        std::uint8_t* row = buffer->planeAddress(1) + y * layout.planes[1].bytesPerRow;
        for (std::int32_t x = 0; x < width / 2; ++x) {
            row[2 * x] = static_cast<std::uint8_t>(3 * x + 11 * y + 1);
            row[2 * x + 1] = static_cast<std::uint8_t>(5 * x + 13 * y + 2);
        }
    }
    return buffer;
}

// The packed NV12 picture a consumer of the camera's own mode expects.
std::vector<std::uint8_t> expectedNv12(std::int32_t width, std::int32_t height) {
    // The expected output has no row padding: width*height luma bytes, then width*height/2 chroma
    // bytes, so 6x4 gives 24 + 12 = 36 bytes.
    std::vector<std::uint8_t> out;
    for (std::int32_t y = 0; y < height; ++y) {
        for (std::int32_t x = 0; x < width; ++x) {
            out.push_back(static_cast<std::uint8_t>(x + 7 * y));
        }
    }
    for (int y = 0; y < height / 2; ++y) {
        for (int x = 0; x < width / 2; ++x) {
            out.push_back(static_cast<std::uint8_t>(3 * x + 11 * y + 1));
            out.push_back(static_cast<std::uint8_t>(5 * x + 13 * y + 2));
        }
    }
    return out;
}

NodeMode ownMode(std::int32_t width, std::int32_t height) {
    return NodeMode{NodePixelFormat::nv12, width, height, 30, 1};
}

// The camera's own mode is the picture as it is, whether its rows are padded
// (6 wide) or packed (64 wide).
TEST(FrameWriter, CopiesTheCamerasOwnModeByteForByteAndNothingBeyond) {
    for (const auto& [width, height] : {std::pair{6, 4}, std::pair{64, 4}, std::pair{1920, 1080}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        const auto picture = makePicture(width, height);
        const std::vector<std::uint8_t> want = expectedNv12(width, height);
        // The camera size and the mode match in format and size, so no conversion is expected.
        auto writer = FrameWriter::create(width, height, ownMode(width, height));
        ASSERT_TRUE(writer);
        EXPECT_FALSE(writer->converts());
        // The 16 extra bytes of 0xEE act as a guard that must survive the write.
        std::vector<std::uint8_t> out(want.size() + 16, 0xEE);
        // write() returns the byte count of the packed frame, not the destination's length.
        ASSERT_EQ(writer->write(*picture, out.data(), out.size()), want.size());
        EXPECT_TRUE(std::equal(want.begin(), want.end(), out.begin()));
        for (std::size_t i = want.size(); i < out.size(); ++i) {
            ASSERT_EQ(out[i], 0xEE) << "wrote past the picture at " << i;
        }
    }
}

// Where the mode's shape differs, the centre of the picture is shown, cut
// to the mode's aspect on even lines and columns.
TEST(FrameWriter, CropsToTheModesAspectAroundTheCentre) {
    struct Case {
        std::int32_t sourceWidth, sourceHeight, width, height;
        FrameWriter::Crop crop;
    } cases[] = {
        {1920, 1080, 1920, 1080, {0, 0, 1920, 1080}},   {1920, 1080, 1280, 720, {0, 0, 1920, 1080}},
        {1920, 1080, 640, 480, {240, 0, 1440, 1080}},   {640, 480, 1280, 720, {0, 60, 640, 360}},
        {1920, 1080, 1000, 1000, {420, 0, 1080, 1080}}, {102, 100, 100, 98, {0, 0, 102, 98}},
    };
    for (const Case& c : cases) {
        const auto crop = FrameWriter::cropFor(c.sourceWidth, c.sourceHeight, c.width, c.height);
        EXPECT_EQ(crop.x, c.crop.x) << c.width << "x" << c.height;
        EXPECT_EQ(crop.y, c.crop.y) << c.width << "x" << c.height;
        EXPECT_EQ(crop.width, c.crop.width) << c.width << "x" << c.height;
        EXPECT_EQ(crop.height, c.crop.height) << c.width << "x" << c.height;
    }
}

// A picture of one colour stays that colour, exactly, in every mode: the
// conversion keeps the range and the matrix (BT.601 limited in and out) and
// fills the whole buffer in the mode's layout.
TEST(FrameWriter, ConvertedModesKeepTheColourInTheirLayout) {
    constexpr std::uint8_t kY = 81, kCb = 90, kCr = 240;  // red, BT.601 limited
    media::PixelBufferLayout layout;
    ASSERT_EQ(media::PixelBufferLayout::make(media::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange,
                                             1920, 1080, &layout),
              platform::kNoErr);
    std::shared_ptr<media::MemfdRegion> region;
    ASSERT_EQ(media::MemfdRegion::create("frame-writer-test", layout.dataSize, &region),
              platform::kNoErr);
    auto picture = std::make_shared<media::CVPixelBuffer>(region, layout, nullptr);
    for (std::int32_t y = 0; y < 1080; ++y) {
        std::fill_n(picture->planeAddress(0) + y * layout.planes[0].bytesPerRow, 1920, kY);
    }
    for (std::int32_t y = 0; y < 540; ++y) {
        std::uint8_t* row = picture->planeAddress(1) + y * layout.planes[1].bytesPerRow;
        for (int x = 0; x < 960; ++x) {
            row[2 * x] = kCb;
            row[2 * x + 1] = kCr;
        }
    }
    // Every offered mode of a 1080p camera is checked, including the rate-only variants.
    for (const NodeMode& mode : NodeMode::offeredFor(description(1920, 1080))) {
        SCOPED_TRACE(mode.text());
        auto writer = FrameWriter::create(1920, 1080, mode);
        ASSERT_TRUE(writer);
        // Only pixel format or size forces conversion. The 15/1 NV12 1920x1080 mode copies like
        // the own mode.
        EXPECT_EQ(writer->converts(), mode.format != NodePixelFormat::nv12 || mode.width != 1920);
        std::vector<std::uint8_t> out(mode.frameSize() + 16, 0xEE);
        ASSERT_EQ(writer->write(*picture, out.data(), out.size()), mode.frameSize());
        const auto pixels = static_cast<std::size_t>(mode.width * mode.height);
        std::vector<std::uint8_t> want;
        // YUY2 packs two pixels as Y Cb Y Cr, 2 bytes per pixel, so 1280x720 gives 1843200 bytes.
        if (mode.format == NodePixelFormat::yuy2) {
            for (std::size_t i = 0; i < pixels / 2; ++i) {
                want.insert(want.end(), {kY, kCb, kY, kCr});
            }
        } else {
            // NV12 and I420 both start with a full luma plane of one byte per pixel. NV12 follows
            // it with interleaved Cb,Cr pairs; I420 follows it with a Cb plane and then a Cr
            // plane, each a quarter of the pixel count.
            want.assign(pixels, kY);
            if (mode.format == NodePixelFormat::nv12) {
                for (std::size_t i = 0; i < pixels / 4; ++i) {
                    want.insert(want.end(), {kCb, kCr});
                }
            } else {
                want.insert(want.end(), pixels / 4, kCb);
                want.insert(want.end(), pixels / 4, kCr);
            }
        }
        // Checks that the expected layout's arithmetic agrees with frameSize() before any bytes
        // are compared.
        ASSERT_EQ(want.size(), mode.frameSize());
        // out is 16 bytes longer than want, so the mismatch scan over want's length stays within
        // out.
        const auto first = std::mismatch(want.begin(), want.end(), out.begin());
        EXPECT_EQ(first.first, want.end())
            << "first difference at byte " << (first.first - want.begin()) << ": "
            << int(*first.second) << " for " << int(*first.first);
        // The first guard byte after the frame must still be 0xEE.
        EXPECT_EQ(out[mode.frameSize()], 0xEE) << "wrote past the picture";
    }
}

TEST(FrameWriter, RefusesWhatDoesNotFitAndWritesNothing) {
    const auto picture = makePicture(64, 4);
    // The cases cover a copying mode (NV12 64x4, 384 bytes) and a converting one (YUY2 32x2,
    // 32*2*2 = 128 bytes).
    for (const NodeMode& mode : {ownMode(64, 4), NodeMode{NodePixelFormat::yuy2, 32, 2, 15, 1}}) {
        SCOPED_TRACE(mode.text());
        const std::size_t size = mode.frameSize();
        std::vector<std::uint8_t> out(size, 0xEE);
        auto writer = FrameWriter::create(64, 4, mode);
        ASSERT_TRUE(writer);
        // Each refusal returns 0 and leaves the destination untouched; the final loop checks this
        // across all three calls.
        EXPECT_EQ(writer->write(*picture, out.data(), size - 1), 0u) << "destination too small";
        EXPECT_EQ(writer->write(*picture, nullptr, size), 0u);
        // This writer expects a 62-wide camera, so the 64-wide picture does not match it.
        auto otherSource = FrameWriter::create(62, 4, mode);
        ASSERT_TRUE(otherSource);
        EXPECT_EQ(otherSource->write(*picture, out.data(), size), 0u)
            << "a picture of another size than the camera's";
        for (std::uint8_t b : out) {
            ASSERT_EQ(b, 0xEE);
        }
    }
    // Odd widths are refused when the writer is created, whether in the camera size or in the
    // mode.
    EXPECT_FALSE(FrameWriter::create(63, 4, ownMode(64, 4))) << "odd camera size";
    EXPECT_FALSE(FrameWriter::create(64, 4, ownMode(63, 4))) << "odd mode size";
}

TEST(NodeMode, OffersTheCamerasOwnModeFirstThenSmallerAndSlowerOnes) {
    const auto modes = NodeMode::offeredFor(description(1920, 1080));
    std::string all;
    for (const NodeMode& mode : modes) {
        all += mode.text() + ";";
    }
    // For each size, from the camera's own size down to 1280x720 and 640x480, the full rate comes
    // first and then the half rate, each in NV12, I420 and YUY2 order: 3 sizes × 2 rates × 3
    // formats gives 18 modes.
    EXPECT_EQ(all,
              "NV12 1920x1080 30/1;I420 1920x1080 30/1;YUY2 1920x1080 30/1;"
              "NV12 1920x1080 15/1;I420 1920x1080 15/1;YUY2 1920x1080 15/1;"
              "NV12 1280x720 30/1;I420 1280x720 30/1;YUY2 1280x720 30/1;"
              "NV12 1280x720 15/1;I420 1280x720 15/1;YUY2 1280x720 15/1;"
              "NV12 640x480 30/1;I420 640x480 30/1;YUY2 640x480 30/1;"
              "NV12 640x480 15/1;I420 640x480 15/1;YUY2 640x480 15/1;");
    // A small camera at an odd rate: no larger sizes, half the rate as a fraction.
    const auto small = NodeMode::offeredFor(description(640, 360, 25));
    // One size × two rates × three formats gives 6 modes.
    ASSERT_EQ(small.size(), 6u);
    EXPECT_EQ(small[0].text(), "NV12 640x360 25/1");
    EXPECT_EQ(small[3].text(), "NV12 640x360 25/2");
    // small[5] is YUY2 at 25/2, at 2 bytes per pixel, so its stride is 640*2 = 1280.
    EXPECT_EQ(small[5].frameSize(), 640u * 360u * 2u);
    EXPECT_EQ(small[5].stride(), 1280);
}

}  // namespace
