/*
 * Checks how fonts are resolved by name, and how lines are measured and drawn onto a grey
 * GuardedPlane. Fonts come from CTFontCreateWithName and lines from makeLine; drawAt places the
 * start of a line's baseline at a user-space point. inkOf then reduces the plane to the bounding
 * box, count and brightest value of the pixels that differ from the background, with y counted
 * upwards as in user space.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>

#include "platform/graphics/attributed_string.h"
#include "platform/graphics/bitmap_context.h"
#include "platform/graphics/color.h"
#include "platform/graphics/color_space.h"
#include "platform/graphics/font.h"
#include "platform/graphics/line.h"
#include "tests/graphics/plane.h"

namespace pg = platform::graphics;
using orvik::test::GuardedPlane;

namespace {

// A non-zero background, so alpha blends show it: white at alpha 0.5 gives (255 * 128 + 31 * 127)
// / 255 = 143.4, which is expected as 143.
constexpr std::uint8_t kBackground = 31;
constexpr int kFontconfigBold = 200;

pg::CGContextRef contextOver(GuardedPlane& plane) {
    return pg::CGBitmapContextCreate(plane.data(), plane.width(), plane.height(), 8,
                                     plane.bytesPerRow(), pg::CGColorSpaceCreateDeviceGray(), 0);
}

pg::CTLineRef makeLine(const std::string& text, const pg::CTFontRef& font, double gray = 1.0,
                       double alpha = 1.0) {
    pg::CTStringAttributes attributes{font, pg::CGColorCreateGenericGray(gray, alpha)};
    return pg::CTLineCreateWithAttributedString(
        std::make_shared<const pg::NSAttributedString>(text, attributes));
}

void drawAt(const pg::CTLineRef& line, GuardedPlane& plane, double x, double y) {
    const auto context = contextOver(plane);
    pg::CGContextSetTextPosition(context, x, y);
    pg::CTLineDraw(line, context);
}

// Bounds of the pixels that differ from the background: columns and rows
// counted from the bottom (user space), inclusive. count 0 when none.
struct Ink {
    long left = 0, right = -1, bottom = 0, top = -1;
    std::size_t count = 0;
    int maximum = 0;
};

Ink inkOf(const GuardedPlane& plane) {
    // The box starts inverted (left at width, right at -1, bottom at height, top at -1), so the
    // first inked pixel sets all four bounds. A blank plane keeps the box inverted and count at 0.
    Ink ink{static_cast<long>(plane.width()), -1, static_cast<long>(plane.height()), -1, 0, 0};
    for (std::size_t row = 0; row < plane.height(); ++row) {
        for (std::size_t col = 0; col < plane.width(); ++col) {
            const int v = plane.at(col, row);
            if (v == kBackground) {
                continue;
            }
            // Memory row 0 is the top, so in a 200-row plane row 199 becomes y 0.
            const long y = static_cast<long>(plane.height() - 1 - row);
            const long x = static_cast<long>(col);
            ink.left = std::min(ink.left, x);
            ink.right = std::max(ink.right, x);
            ink.bottom = std::min(ink.bottom, y);
            ink.top = std::max(ink.top, y);
            ink.maximum = std::max(ink.maximum, v);
            ++ink.count;
        }
    }
    return ink;
}

TEST(FontTest, MenloBoldResolvesToABoldMonospacedFace) {
    const auto font = pg::CTFontCreateWithName("Menlo-Bold", 96, nullptr);
    ASSERT_NE(font, nullptr);
    const pg::CTFont::Resolution& r = font->resolution();
    // Not "DejaVu Sans", which fontconfig answers for the bare name "Menlo-Bold".
    if (r.isSubstitute) {
        EXPECT_EQ(r.family, "DejaVu Sans Mono");
    } else {
        EXPECT_EQ(r.family, "Menlo");
    }
    EXPECT_EQ(r.requestedName, "Menlo-Bold");
    EXPECT_TRUE(r.isBold) << r.style;
    EXPECT_GE(r.weight, kFontconfigBold);
    EXPECT_TRUE(r.isMonospaced);
    EXPECT_TRUE(std::filesystem::exists(r.file)) << r.file;
    EXPECT_EQ(pg::CTFontGetSize(font), 96.0);

    // Monospaced in fact: narrow and wide letters advance alike.
    const double narrow =
        pg::CTLineGetTypographicBounds(makeLine("iiii", font), nullptr, nullptr, nullptr);
    const double wide =
        pg::CTLineGetTypographicBounds(makeLine("WWWW", font), nullptr, nullptr, nullptr);
    // 4 * 96 * 0.4 = 153.6. The advances must be real widths, not zero, before their equality can
    // prove the face monospaced.
    EXPECT_GT(narrow, 4 * 96 * 0.4);
    EXPECT_DOUBLE_EQ(narrow, wide);
}

TEST(FontTest, NamesChooseFamilyWeightAndStandIn) {
    struct Case {
        const char* name;
        bool substitute;
        bool bold;
    };
    const Case cases[] = {
        {"DejaVu Sans Mono", false, false},
        {"DejaVu Sans Mono-Bold", false, true},
        {"NoSuchFamily-Bold", true, true},
        {"NoSuchFamily", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto font = pg::CTFontCreateWithName(c.name, 20);
        ASSERT_NE(font, nullptr);
        EXPECT_EQ(font->resolution().isSubstitute, c.substitute);
        EXPECT_EQ(font->resolution().isBold, c.bold) << font->resolution().style;
        EXPECT_TRUE(font->resolution().isMonospaced);
    }
}

TEST(FontTest, RefusesSizesAndMatricesItCannotHonour) {
    const pg::CGAffineTransform identity = pg::CGAffineTransformIdentity;
    const pg::CGAffineTransform skew{1, 0, 0.2, 1, 0, 0};
    // The identity matrix is accepted and a matrix with a shear term is refused. Negative and NaN
    // sizes are refused, and size 0 falls back to 12.
    EXPECT_NE(pg::CTFontCreateWithName("Menlo-Bold", 10, &identity), nullptr);
    EXPECT_EQ(pg::CTFontCreateWithName("Menlo-Bold", 10, &skew), nullptr);
    EXPECT_EQ(pg::CTFontCreateWithName("Menlo-Bold", -1), nullptr);
    EXPECT_EQ(pg::CTFontCreateWithName("Menlo-Bold", std::nan("")), nullptr);
    EXPECT_EQ(pg::CTFontGetSize(pg::CTFontCreateWithName("Menlo-Bold", 0)), 12.0);
}

class LineTest : public testing::Test {
protected:
    // One 48-point font serves the whole suite; it is built once and released after the last test.
    static void SetUpTestSuite() { font_ = pg::CTFontCreateWithName("Menlo-Bold", 48); }
    static void TearDownTestSuite() { font_.reset(); }
    static pg::CTFontRef font_;
};
pg::CTFontRef LineTest::font_;

TEST_F(LineTest, TextInksOnlyTheBoxAroundItsBaseline) {
    ASSERT_NE(font_, nullptr);
    GuardedPlane plane(400, 200, 416, kBackground);
    const auto line = makeLine("Hg", font_);
    double ascent = 0;
    double descent = 0;
    const double width = pg::CTLineGetTypographicBounds(line, &ascent, &descent, nullptr);
    ASSERT_GT(ascent, 20);
    ASSERT_GT(descent, 5);
    drawAt(line, plane, 20, 60);

    const Ink ink = inkOf(plane);
    ASSERT_GT(ink.count, 300u);
    EXPECT_EQ(ink.maximum, 255);  // interior of a bold stroke is fully covered
    // A glyph may overhang its advance by a pixel or two, never more.
    EXPECT_GE(ink.left, 20 - 2);
    // width is the advance of "Hg"; ascent and descent are its extents above and below the
    // baseline at y 60, each with a pixel of slack.
    EXPECT_LE(ink.right, 20 + static_cast<long>(width) + 2);
    EXPECT_LE(ink.top, 60 + static_cast<long>(ascent) + 1);
    EXPECT_GE(ink.bottom, 60 - static_cast<long>(descent) - 1);
    // 'g' reaches below the baseline, 'H' rises well above it.
    EXPECT_LT(ink.bottom, 60 - 3);
    EXPECT_GT(ink.top, 60 + 25);
    EXPECT_TRUE(plane.outsideUntouched());
}

TEST_F(LineTest, BaselineSitsOnTheTextPosition) {
    // 'H' stands on the baseline: its lowest ink is the row just above y.
    GuardedPlane plane(200, 120, 200, kBackground);
    drawAt(makeLine("H", font_), plane, 30, 40);
    const Ink ink = inkOf(plane);
    // The pixel at y 40 spans 40 to 41, so ink starting there stands exactly on the baseline.
    EXPECT_EQ(ink.bottom, 40);
    EXPECT_GE(ink.left, 30);
    EXPECT_LE(ink.left, 30 + 10);
}

TEST_F(LineTest, MovingTheTextPositionMovesThePixelsExactly) {
    const auto line = makeLine("QUORVANE  frame 7", font_);
    GuardedPlane a(600, 120, 608, kBackground);
    GuardedPlane b(600, 120, 608, kBackground);
    drawAt(line, a, 20, 40);
    drawAt(line, b, 31, 47);
    // Plane b is drawn 11 further right and 7 higher. Because y grows upwards, 7 higher is 7 rows
    // nearer the top of memory, hence row - 7. Rows start at 7 and columns stop 11 short of the
    // width, so both indices stay inside the planes.
    for (std::size_t row = 7; row < 120; ++row) {
        for (std::size_t col = 0; col + 11 < 600; ++col) {
            ASSERT_EQ(a.at(col, row), b.at(col + 11, row - 7)) << col << "," << row;
        }
    }
}

TEST_F(LineTest, ColourAndAlphaScaleTheCoverage) {
    struct Case {
        double gray, alpha;
        int maximum;  // at full coverage
    };
    // White at full alpha gives 255, grey 0.5 gives 128 (127.5 rounded up), and white at alpha 0.5
    // blends over the background to 143.
    for (const Case& c : {Case{1.0, 1.0, 255}, Case{0.5, 1.0, 128}, Case{1.0, 0.5, 143}}) {
        SCOPED_TRACE(testing::Message() << c.gray << " " << c.alpha);
        GuardedPlane plane(200, 100, 200, kBackground);
        drawAt(makeLine("M", font_, c.gray, c.alpha), plane, 10, 30);
        EXPECT_EQ(inkOf(plane).maximum, c.maximum);
    }
    GuardedPlane clear(200, 100, 200, kBackground);
    // Alpha 0 must leave every pixel at the background.
    drawAt(makeLine("M", font_, 1.0, 0.0), clear, 10, 30);
    EXPECT_EQ(inkOf(clear).count, 0u);
}

TEST_F(LineTest, TextIsClippedAtEveryEdge) {
    // Small plane with row padding; the text hangs over all four edges.
    const auto line = makeLine("QUORVANE 0123456789", font_);
    // These positions push the line past each edge in turn. At -3000 and at 1e300 it lies wholly
    // outside, and drawing must still stay within the plane's memory.
    for (const pg::CGPoint at :
         {pg::CGPoint{-136, 10}, pg::CGPoint{-5, -20}, pg::CGPoint{40, 30}, pg::CGPoint{90, 5},
          pg::CGPoint{-3000, 10}, pg::CGPoint{1e300, 1e300}}) {
        SCOPED_TRACE(testing::Message() << at.x << "," << at.y);
        GuardedPlane plane(120, 40, 136, kBackground);
        drawAt(line, plane, at.x, at.y);
        EXPECT_TRUE(plane.outsideUntouched());
    }
    // Redraws at the first position to show that it does ink the plane, so the clipping checks
    // above do not pass merely because nothing was drawn.
    GuardedPlane plane(120, 40, 136, kBackground);
    drawAt(line, plane, -136, 10);
    EXPECT_GT(inkOf(plane).count, 0u);
}

TEST_F(LineTest, GlyphsAreRasterisedOnceAndReused) {
    // A font of its own, so the counts start at zero.
    const auto font = pg::CTFontCreateWithName("Menlo-Bold", 40);
    ASSERT_NE(font, nullptr);
    // Glyph counts are kept per font, and this font has made none yet.
    EXPECT_EQ(font->glyphsRasterized(), 0u);
    const auto first = makeLine("ABBA", font);
    EXPECT_EQ(pg::CTLineGetGlyphCount(first), 4u);
    // "ABBA" has two distinct letters, so two glyphs are made. The second line reuses both, and
    // "BAC" adds only C.
    EXPECT_EQ(font->glyphsRasterized(), 2u);
    const auto second = makeLine("ABBA", font);
    EXPECT_EQ(font->glyphsRasterized(), 2u);
    const auto third = makeLine("BAC", font);
    EXPECT_EQ(font->glyphsRasterized(), 3u);

    GuardedPlane a(300, 80, 300, kBackground);
    GuardedPlane b(300, 80, 300, kBackground);
    drawAt(first, a, 5, 20);
    drawAt(second, b, 5, 20);
    EXPECT_EQ(a.pixels(), b.pixels());
    drawAt(first, b, 5, 20);  // again over itself: the same coverage blended twice
    // Pixels with partial coverage change on the second blend, so equal pixels here would mean the
    // second draw did nothing.
    EXPECT_NE(a.pixels(), b.pixels());
}

TEST_F(LineTest, OddInputDrawsSafely) {
    GuardedPlane plane(100, 60, 100, kBackground);
    drawAt(makeLine("", font_), plane, 10, 10);
    drawAt(makeLine("A", nullptr), plane, 10, 10);  // no font: nothing to draw
    EXPECT_EQ(inkOf(plane).count, 0u);
    // A null line and a null context are each ignored without touching the plane.
    pg::CTLineDraw(nullptr, contextOver(plane));
    pg::CTLineDraw(makeLine("A", font_), nullptr);
    EXPECT_EQ(pg::CTLineCreateWithAttributedString(nullptr), nullptr);
    // Malformed UTF-8: one replacement glyph per bad byte, the rest as usual.
    EXPECT_EQ(pg::CTLineGetGlyphCount(makeLine("\xff\xc3(A\xe2\x82", font_)), 6u);
    EXPECT_EQ(pg::CTLineGetGlyphCount(makeLine("\xc3\xa9\xe2\x82\xac", font_)), 2u);  // é€
    drawAt(makeLine("\xff\xc3(A\n\t", font_), plane, 10, 10);
    EXPECT_TRUE(plane.outsideUntouched());
}

}  // namespace
