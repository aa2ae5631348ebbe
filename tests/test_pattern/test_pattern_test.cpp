/*
 * Checks what TestPattern::render puts into a frame by reading the luma plane back: a 160-pixel
 * grey bar that steps 24 pixels per frame and wraps, two lines of white text at fixed baselines on
 * a plain background, neutral chroma, and the frame's timing and format. The fixture measures the
 * pattern's own font to build the boxes the text must fall into. Luma keeps the buffer locked for
 * reading while it exists. The pool tests change the pattern's pool threshold to show that render
 * yields null whenever no buffer is free.
 */
#include "host-app/test_pattern.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "platform/graphics/attributed_string.h"
#include "platform/graphics/bitmap_context.h"
#include "platform/graphics/color.h"
#include "platform/graphics/color_space.h"
#include "platform/graphics/line.h"
#include "platform/media/host_clock.h"
#include "platform/media/pixel_buffer.h"
#include "shared/orvik_config.h"

namespace media = platform::media;
namespace graphics = platform::graphics;

namespace {

constexpr int W = OrvikConfig::width;
constexpr int H = OrvikConfig::height;
// The grey levels scaled to 255 and rounded: 0.12 × 255 = 30.6 → 31, and 0.9 × 255 = 229.5 → 230.
constexpr int kBackground = 31;    // grey 0.12
constexpr int kBar = 230;          // grey 0.9
constexpr int kMiddleRow = H / 2;  // far from both lines of text

// Plane 0 of a rendered frame; rows counted from the top of the memory.
class Luma {
public:
    // The base address is locked read-only here and unlocked in the destructor, so reads through
    // at stay inside the lock.
    explicit Luma(const media::CMSampleBufferRef& sample)
        : buffer_(media::CMSampleBufferGetImageBuffer(sample)) {
        media::CVPixelBufferLockBaseAddress(buffer_, media::kCVPixelBufferLock_ReadOnly);
        data_ =
            static_cast<const std::uint8_t*>(media::CVPixelBufferGetBaseAddressOfPlane(buffer_, 0));
        bytesPerRow_ = media::CVPixelBufferGetBytesPerRowOfPlane(buffer_, 0);
    }
    ~Luma() { media::CVPixelBufferUnlockBaseAddress(buffer_, media::kCVPixelBufferLock_ReadOnly); }
    // Rows are addressed by bytesPerRow_, not by the width, so any padding at the end of a row is
    // skipped.
    int at(int col, int row) const {
        return data_[static_cast<std::size_t>(row) * bytesPerRow_ + static_cast<std::size_t>(col)];
    }

private:
    media::CVPixelBufferRef buffer_;
    const std::uint8_t* data_ = nullptr;
    std::size_t bytesPerRow_ = 0;
};

// A box in memory coordinates, half-open.
struct Box {
    int left, right, top, bottom;
    bool contains(int col, int row) const {
        return col >= left && col < right && row >= top && row < bottom;
    }
};

class TestPatternTest : public testing::Test {
protected:
    // One character's advance (the font is monospaced) and the vertical
    // extent of a line whose baseline is `baselineY` (user space).
    double advance() const {
        // The typographic width of a line holding only "0". Because the font is monospaced, this
        // is every character's advance.
        const auto line = graphics::CTLineCreateWithAttributedString(
            std::make_shared<const graphics::NSAttributedString>(
                "0", graphics::CTStringAttributes{pattern_.font(), nullptr}));
        return graphics::CTLineGetTypographicBounds(line, nullptr, nullptr, nullptr);
    }
    Box textBox(double baselineY, int characters) const {
        const double ascent = pattern_.font()->ascent();
        const double descent = pattern_.font()->descent();
        // User space counts up from the bottom and memory rows count down, so baseline 120 lands
        // on row H - 120. The box starts at x = 80 with 3 columns of slack on each side and 2 rows
        // above the ascent and below the descent.
        const int baselineRow = H - static_cast<int>(baselineY);
        return Box{80 - 3, 80 + static_cast<int>(characters * advance()) + 3,
                   baselineRow - static_cast<int>(ascent) - 2,
                   baselineRow + static_cast<int>(descent) + 2};
    }
    // Rightmost column in `box` that is not background (-1 if none).
    static int rightmostInk(const Luma& luma, const Box& box) {
        // Columns are scanned right to left, each one top to bottom, and the first column holding
        // ink is returned.
        for (int col = box.right - 1; col >= box.left; --col) {
            for (int row = box.top; row < box.bottom; ++row) {
                if (luma.at(col, row) != kBackground) {
                    return col;
                }
            }
        }
        return -1;
    }

    TestPattern pattern_;
};

// A bar whose left edge is not visible starts at a negative column, and only the part from column
// 0 onward is drawn.
TEST_F(TestPatternTest, BarMovesTwentyFourPixelsPerFrameAndWraps) {
    struct Case {
        std::int64_t frame;
        int left;
    };
    // The table fits left = (24 × frame mod 2080) - 160. Frame 86: 2064 - 160 = 1904. Frame 87:
    // 2088 mod 2080 = 8, minus 160 gives -152. The positions repeat every 2080 / gcd(24, 2080) =
    // 260 frames.
    const Case cases[] = {
        {1, -136},  // only its 24 rightmost columns show
        {2, -112},
        {7, 8},
        {67, 1448},
        {86, 1904},  // 16 columns left at the right edge
        {87, -152},  // re-entering: 8 columns
        {259, 1896},
        {260, -160},  // hidden
        {261, -136},  // as frame 1
        {0, -160},
        {-1, -184},  // remainder takes the sign of 24 n: hidden
        {std::numeric_limits<std::int64_t>::max(), 8},
        {std::numeric_limits<std::int64_t>::min(), -352},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "frame " << c.frame);
        const auto sample = pattern_.render(c.frame);
        ASSERT_NE(sample, nullptr);
        const Luma luma(sample);
        // The top, middle and bottom rows show that the bar covers the full height and that every
        // column outside it is background.
        for (const int row : {0, kMiddleRow, H - 1}) {
            for (int col = 0; col < W; ++col) {
                const bool inBar = col >= c.left && col < c.left + 160;
                ASSERT_EQ(luma.at(col, row), inBar ? kBar : kBackground)
                    << "col " << col << " row " << row;
            }
        }
    }
}

TEST_F(TestPatternTest, TextLiesInItsTwoBoxesOverAPlainBackground) {
    // At frame 260 the bar's left edge is -160, so it is fully off screen and only text remains.
    const auto sample = pattern_.render(260);  // bar hidden
    ASSERT_NE(sample, nullptr);
    const Luma luma(sample);
    // Title baseline: user y = H - 200, which is memory row 200. Time baseline: user y = 120,
    // which is memory row H - 120.
    const Box title = textBox(H - 200, 19);  // "QUORVANE  frame 260"
    const Box time = textBox(120, 12);       // "HH:mm:ss.SSS"
    for (const Box& box : {title, time}) {
        int maximum = 0;
        int inked = 0;
        for (int row = box.top; row < box.bottom; ++row) {
            for (int col = box.left; col < box.right; ++col) {
                maximum = std::max(maximum, luma.at(col, row));
                inked += luma.at(col, row) != kBackground ? 1 : 0;
            }
        }
        EXPECT_EQ(maximum, 255);  // white
        EXPECT_GT(inked, 5000);
        // The line fills its box: ink within the last character's cell.
        EXPECT_GT(rightmostInk(luma, box), box.right - 3 - static_cast<int>(advance()));
    }
    // The title is exactly that line drawn in white at (80, H - 200).
    std::vector<std::uint8_t> expected(static_cast<std::size_t>(W) * H, kBackground);
    // A gray bitmap with a stride of W, prefilled with the background value. The same line is
    // drawn on it in white at the same position, and the result must match the frame's luma byte
    // for byte inside the title box.
    const auto context = graphics::CGBitmapContextCreate(
        expected.data(), W, H, 8, W, graphics::CGColorSpaceCreateDeviceGray(), 0);
    graphics::CGContextSetTextPosition(context, 80, H - 200);
    graphics::CTLineDraw(graphics::CTLineCreateWithAttributedString(
                             std::make_shared<const graphics::NSAttributedString>(
                                 "QUORVANE  frame 260",
                                 graphics::CTStringAttributes{
                                     pattern_.font(), graphics::CGColorCreateGenericGray(1, 1)})),
                         context);
    // expected uses W as its stride while luma.at uses the buffer's own row stride.
    for (int row = title.top; row < title.bottom; ++row) {
        for (int col = title.left; col < title.right; ++col) {
            ASSERT_EQ(luma.at(col, row), expected[static_cast<std::size_t>(row) * W + col])
                << "col " << col << " row " << row;
        }
    }
    // The time's '.' (9th character) sits on the baseline 120 rows above the bottom.
    const int dotLeft = 80 + static_cast<int>(8 * advance());
    int dotBottom = -1;
    // The last row that holds ink is kept, so dotBottom is the lowest inked row of the dot's cell.
    for (int row = time.top; row < time.bottom; ++row) {
        for (int col = dotLeft; col < dotLeft + static_cast<int>(advance()); ++col) {
            if (luma.at(col, row) != kBackground) {
                dotBottom = row;
            }
        }
    }
    // Ink resting on user baseline y = 120 fills the memory row just above H - 120, which is H - 1
    // - 120.
    EXPECT_EQ(dotBottom, H - 1 - 120);

    // No pixel outside the two boxes may differ from the background, so nothing else is drawn at
    // frame 260.
    for (int row = 0; row < H; ++row) {
        for (int col = 0; col < W; ++col) {
            if (!title.contains(col, row) && !time.contains(col, row)) {
                ASSERT_EQ(luma.at(col, row), kBackground) << "col " << col << " row " << row;
            }
        }
    }
}

TEST_F(TestPatternTest, TitleCarriesTheFrameNumberInPlainDecimal) {
    struct Case {
        std::int64_t frame;
        int characters;  // of the whole title
    };
    // Each title is 16 fixed characters followed by the frame number's digits. Frame 7 gives 17
    // characters, 260 gives 19, 2600 gives 20, and -1 gives 18 because of its minus sign.
    for (const Case c : {Case{7, 17}, Case{260, 19}, Case{2600, 20}, Case{-1, 18}}) {
        SCOPED_TRACE(testing::Message() << "frame " << c.frame);
        const auto sample = pattern_.render(c.frame);
        ASSERT_NE(sample, nullptr);
        const Luma luma(sample);
        Box box = textBox(H - 200, 24);
        // At frame 7 the bar spans columns 8 to 167, and the other frames hide it, so starting the
        // scan at column 200 keeps it out.
        box.left = 200;  // right of where any bar of these frames lies
        const int right = rightmostInk(luma, box);
        // The rightmost ink must fall inside the last character's cell. For frame 260 that means
        // after 80 + 18 advances and before 80 + 19 advances + 3.
        EXPECT_GT(right, 80 + static_cast<int>((c.characters - 1) * advance()));
        EXPECT_LT(right, 80 + static_cast<int>(c.characters * advance()) + 3);
    }
    // Frames 260 and 2600 (both with the bar hidden) share "QUORVANE  frame 260".
    const auto a = pattern_.render(260);
    const auto b = pattern_.render(2600);
    const Luma la(a);
    const Luma lb(b);
    const Box prefix = textBox(H - 200, 19);
    // The comparison stops 2 columns before the end of the 19th character's cell, so the extra "0"
    // of 2600 that follows it stays out.
    const int prefixEnd = 80 + static_cast<int>(19 * advance()) - 2;
    for (int row = prefix.top; row < prefix.bottom; ++row) {
        for (int col = 0; col < prefixEnd; ++col) {
            ASSERT_EQ(la.at(col, row), lb.at(col, row)) << "col " << col << " row " << row;
        }
    }
}

// The chroma plane holds interleaved pairs at half height, so it has at least W × H/2 bytes. Every
// byte, row padding included, must be 128.
TEST_F(TestPatternTest, EveryChromaByteIsNeutral) {
    // A pool limited to one buffer hands the same memory back; dirty it first
    // so the test sees what render writes, not what a new memfd holds.
    pattern_.pool()->setAllocationThreshold(1);
    {
        // Once the pool's only buffer is filled with 0x55 and released at the end of this block,
        // any chroma or luma byte that render fails to write would still read 0x55.
        media::CVPixelBufferRef dirty;
        ASSERT_EQ(media::CVPixelBufferPoolCreatePixelBuffer(pattern_.pool(), &dirty),
                  platform::kNoErr);
        std::memset(dirty->region()->data(), 0x55, dirty->region()->size());
    }
    const auto sample = pattern_.render(260);  // bar hidden
    ASSERT_NE(sample, nullptr);
    const media::CVPixelBufferRef buffer = media::CMSampleBufferGetImageBuffer(sample);
    // A single allocation proves that render reused the dirtied buffer.
    ASSERT_EQ(pattern_.pool()->statistics().allocated, 1u);
    const auto* chroma =
        static_cast<const std::uint8_t*>(media::CVPixelBufferGetBaseAddressOfPlane(buffer, 1));
    const std::size_t bytes = media::CVPixelBufferGetBytesPerRowOfPlane(buffer, 1) *
                              media::CVPixelBufferGetHeightOfPlane(buffer, 1);
    ASSERT_GE(bytes, static_cast<std::size_t>(W) * (H / 2));
    EXPECT_EQ(std::count(chroma, chroma + bytes, 128), static_cast<std::ptrdiff_t>(bytes));
    // And the luma plane was repainted all over.
    const Luma luma(sample);
    // Both corners would read 0x55 (85) had the luma plane not been repainted.
    EXPECT_EQ(luma.at(W - 1, H - 1), kBackground);
    EXPECT_EQ(luma.at(0, 0), kBackground);
}

// With a threshold of 1, the buffer held by first makes the next renders return null and leaves
// one buffer outstanding. Resetting first returns that buffer to the pool, so render succeeds
// again.
TEST_F(TestPatternTest, ExhaustedPoolYieldsNothingUntilABufferComesBack) {
    pattern_.pool()->setAllocationThreshold(1);
    auto first = pattern_.render(1);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(pattern_.render(2), nullptr);
    EXPECT_EQ(pattern_.render(3), nullptr);
    EXPECT_EQ(pattern_.pool()->statistics().outstanding, 1u);
    first.reset();
    EXPECT_NE(pattern_.render(4), nullptr);

    // With a threshold of 0 the pool hands out nothing, even with no buffer outstanding.
    pattern_.pool()->setAllocationThreshold(0);
    EXPECT_EQ(pattern_.render(5), nullptr);
}

class FixedHostTime : public media::HostTimeSource {
public:
    std::uint64_t nowNanoseconds() const override { return 1'234'567'890'123; }
};

TEST_F(TestPatternTest, FrameCarriesTimingFormatAndAnUnlockedBuffer) {
    const FixedHostTime fixed;
    // The presentation time comes from the host time source, which is restored right after render
    // so other tests see the default source again.
    media::setHostTimeSource(&fixed);
    const auto sample = pattern_.render(9);
    media::setHostTimeSource(nullptr);
    ASSERT_NE(sample, nullptr);

    EXPECT_EQ(media::CMSampleBufferGetDuration(sample), media::CMTimeMake(1, 30));
    // 1,234,567,890,123 ns on a nanosecond timescale. Each frame lasts 1/30 s, and no decode time
    // is set.
    EXPECT_EQ(media::CMSampleBufferGetPresentationTimeStamp(sample),
              media::CMTimeMake(1'234'567'890'123, 1'000'000'000));
    EXPECT_FALSE(media::CMTimeIsValid(media::CMSampleBufferGetDecodeTimeStamp(sample)));
    EXPECT_TRUE(sample->dataReady());

    EXPECT_EQ(media::CMSampleBufferGetFormatDescription(sample), pattern_.format());
    EXPECT_EQ(pattern_.format()->codecType(), OrvikConfig::pixelFormat);
    EXPECT_EQ(pattern_.format()->dimensions(), (media::CMVideoDimensions{W, H}));

    const media::CVPixelBufferRef buffer = media::CMSampleBufferGetImageBuffer(sample);
    EXPECT_EQ(media::CVPixelBufferGetPixelFormatType(buffer), OrvikConfig::pixelFormat);
    EXPECT_EQ(media::CVPixelBufferGetWidth(buffer), static_cast<std::size_t>(W));
    EXPECT_EQ(media::CVPixelBufferGetHeight(buffer), static_cast<std::size_t>(H));
    EXPECT_EQ(buffer->lockCount().load(), 0);
    // A count of 2 means no other holder, such as the pool or an open lock, still keeps the
    // buffer.
    EXPECT_EQ(buffer.use_count(), 2);  // the sample buffer's and ours

    ASSERT_NE(pattern_.font(), nullptr);
    EXPECT_EQ(pattern_.font()->size(), 96.0);
    EXPECT_TRUE(pattern_.font()->resolution().isBold);
    EXPECT_TRUE(pattern_.font()->resolution().isMonospaced);
}

}  // namespace
