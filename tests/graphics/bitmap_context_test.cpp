/*
 * Checks the grey bitmap context against its rules: which creation arguments it accepts, which
 * pixels a filled rectangle covers, how a grey level and an alpha become a byte, and that a null
 * context is ignored. Every drawing test wraps a GuardedPlane in a context through contextOver, so
 * the plane's guard and padding bytes reveal any write outside width x height. Rows in memory run
 * from the top down while user-space y grows upwards, so a pixel at user y sits in memory row
 * height - 1 - y.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "platform/graphics/bitmap_context.h"
#include "platform/graphics/color_space.h"
#include "tests/graphics/plane.h"

namespace pg = platform::graphics;
using orvik::test::GuardedPlane;

namespace {

// A background distinct from the 255 and 128 the fills write, so any pixel still holding it was
// not drawn.
constexpr std::uint8_t kBackground = 0x11;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The context draws into the plane's own memory with the plane's stride, so at() and
// outsideUntouched() read exactly what drawing wrote.
pg::CGContextRef contextOver(GuardedPlane& plane) {
    return pg::CGBitmapContextCreate(plane.data(), plane.width(), plane.height(), 8,
                                     plane.bytesPerRow(), pg::CGColorSpaceCreateDeviceGray(), 0);
}

TEST(BitmapContextTest, CreateAcceptsOnlyEightBitGreyWithoutAlpha) {
    std::vector<std::uint8_t> memory(64 * 16);
    const auto gray = pg::CGColorSpaceCreateDeviceGray();
    struct Case {
        const char* what;
        void* data;
        std::size_t width, height, bits, bytesPerRow;
        pg::CGColorSpaceRef space;
        pg::CGBitmapInfo info;
        bool valid;
    };
    // Each case changes one argument from the plain one, and the same 64 x 16 bytes back all of
    // them. In 'size overflows' bytesPerRow is half of size_t's range while height is the maximum
    // dimension, so bytesPerRow * height cannot be represented and the context must be refused.
    const Case cases[] = {
        {"plain", memory.data(), 60, 16, 8, 64, gray, 0, true},
        {"bytesPerRow 0 means width", memory.data(), 64, 16, 8, 0, gray, 0, true},
        {"no memory", nullptr, 60, 16, 8, 64, gray, 0, false},
        {"16 bits", memory.data(), 30, 16, 16, 64, gray, 0, false},
        {"alpha", memory.data(), 60, 16, 8, 64, gray, 1, false},
        {"no colour space", memory.data(), 60, 16, 8, 64, nullptr, 0, false},
        {"zero width", memory.data(), 0, 16, 8, 64, gray, 0, false},
        {"zero height", memory.data(), 60, 0, 8, 64, gray, 0, false},
        {"rows shorter than width", memory.data(), 65, 16, 8, 64, gray, 0, false},
        {"too wide", memory.data(), pg::kCGBitmapContextMaxDimension + 1, 1, 8,
         pg::kCGBitmapContextMaxDimension + 1, gray, 0, false},
        {"size overflows", memory.data(), 60, pg::kCGBitmapContextMaxDimension, 8,
         std::numeric_limits<std::size_t>::max() / 2, gray, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto context = pg::CGBitmapContextCreate(c.data, c.width, c.height, c.bits,
                                                       c.bytesPerRow, c.space, c.info);
        EXPECT_EQ(context != nullptr, c.valid);
        if (context) {
            EXPECT_EQ(pg::CGBitmapContextGetData(context), c.data);
            EXPECT_EQ(pg::CGBitmapContextGetWidth(context), c.width);
            EXPECT_EQ(pg::CGBitmapContextGetHeight(context), c.height);
            // A bytesPerRow of 0 is stored as the width, so the second case reports a stride of
            // 64.
            EXPECT_EQ(pg::CGBitmapContextGetBytesPerRow(context),
                      c.bytesPerRow == 0 ? c.width : c.bytesPerRow);
        }
    }
}

// Columns [c0, c1) and rows [r0, r1) counted from the top of the memory.
struct FillCase {
    const char* what;
    pg::CGRect rect;
    std::size_t c0, c1, r0, r1;
};

TEST(BitmapContextTest, FillCoversPixelCentresInsideClippedToThePlane) {
    // 20 x 10 plane; y grows upwards, so rows from the top are 10 - y - h ... 10 - y.
    const FillCase cases[] = {
        {"whole plane", pg::CGRectMake(0, 0, 20, 10), 0, 20, 0, 10},
        {"bottom rows at y 0", pg::CGRectMake(0, 0, 20, 3), 0, 20, 7, 10},
        {"top rows", pg::CGRectMake(0, 7, 20, 3), 0, 20, 0, 3},
        {"negative x shows its right part", pg::CGRectMake(-6, 0, 8, 10), 0, 2, 0, 10},
        {"beyond the right edge", pg::CGRectMake(15, 0, 10, 10), 15, 20, 0, 10},
        {"beyond the top edge", pg::CGRectMake(2, 7, 3, 10), 2, 5, 0, 3},
        {"below the bottom edge", pg::CGRectMake(0, -5, 20, 6), 0, 20, 9, 10},
        {"bigger than the plane", pg::CGRectMake(-100, -100, 300, 300), 0, 20, 0, 10},
        {"huge", pg::CGRectMake(-1e300, -1e300, 2e300, 2e300), 0, 20, 0, 10},
        {"negative size is standardised", pg::CGRectMake(5, 4, -3, -2), 2, 5, 6, 8},
        {"half-pixel edges: left inclusive, right exclusive", pg::CGRectMake(1.5, 0, 2, 1), 1, 3, 9,
         10},
        {"thin rect over a centre", pg::CGRectMake(0.4, 0.4, 0.2, 0.2), 0, 1, 9, 10},
        // Empty results: c0 == c1.
        {"thin rect between centres", pg::CGRectMake(0.6, 0, 0.8, 1), 0, 0, 0, 0},
        {"left of the plane", pg::CGRectMake(-30, 0, 5, 10), 0, 0, 0, 0},
        {"touching the left edge from outside", pg::CGRectMake(-5, 0, 5, 10), 0, 0, 0, 0},
        {"right of the plane", pg::CGRectMake(20, 0, 5, 10), 0, 0, 0, 0},
        {"above the plane", pg::CGRectMake(0, 10, 20, 5), 0, 0, 0, 0},
        {"zero width", pg::CGRectMake(3, 0, 0, 10), 0, 0, 0, 0},
        {"NaN origin", pg::CGRectMake(kNaN, 0, 5, 10), 0, 0, 0, 0},
        {"infinite span", pg::CGRectMake(-kInf, 0, kInf, 10), 0, 0, 0, 0},
    };
    // A pixel is filled only when its centre (col + 0.5, y + 0.5) lies in the rect, with the left
    // and bottom edges included and the right and top edges excluded. For example, (5, 4, -3, -2)
    // standardises to origin (2, 2) with size 3 x 2, giving columns 2 to 5 and rows 10 - 2 - 2 = 6
    // to 8 from the top.
    for (const FillCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh 20 x 10 plane with 4 padding bytes per row (stride 24), so a clip
        // that overruns the right edge shows up in outsideUntouched().
        GuardedPlane plane(20, 10, 24, kBackground);
        const auto context = contextOver(plane);
        ASSERT_NE(context, nullptr);
        pg::CGContextSetGrayFillColor(context, 1.0, 1.0);
        pg::CGContextFillRect(context, c.rect);
        for (std::size_t row = 0; row < 10; ++row) {
            for (std::size_t col = 0; col < 20; ++col) {
                const bool inside = col >= c.c0 && col < c.c1 && row >= c.r0 && row < c.r1;
                // Every pixel is checked, not only the expected area, so a fill that spills one
                // pixel past its rect fails here.
                ASSERT_EQ(plane.at(col, row), inside ? 255 : kBackground)
                    << "col " << col << " row " << row;
            }
        }
        EXPECT_TRUE(plane.outsideUntouched());
    }
}

// Random rectangles against a per-pixel evaluation of the centre rule.
TEST(BitmapContextTest, RandomFillsMatchTheCentreRuleAndStayInsideThePlane) {
    // The fixed seed makes a failing rectangle recur on every run, and the message below prints
    // it.
    std::mt19937 random(12345);
    // Origins and sizes run from -40 to 40 in steps of 0.25. Edges therefore land both on and
    // between pixel centres, cross every side of the 23 x 17 plane, and sizes can be zero or
    // negative.
    std::uniform_int_distribution<int> quarter(-160, 160);  // quarter pixels
    for (int i = 0; i < 500; ++i) {
        GuardedPlane plane(23, 17, 29, kBackground);
        const auto context = contextOver(plane);
        const pg::CGRect rect = pg::CGRectMake(quarter(random) / 4.0, quarter(random) / 4.0,
                                               quarter(random) / 4.0, quarter(random) / 4.0);
        pg::CGContextSetGrayFillColor(context, 0.5, 1.0);
        pg::CGContextFillRect(context, rect);
        // The reference standardises the rect too, so negative widths and heights are judged the
        // way the context fills them.
        const pg::CGRect r = pg::CGRectStandardize(rect);
        for (std::size_t row = 0; row < 17; ++row) {
            // User-space y of the row's centre; with a height of 17, row 16 is the bottom row and
            // its centre is at y 0.5.
            const double cy = static_cast<double>(16 - row) + 0.5;
            for (std::size_t col = 0; col < 23; ++col) {
                const double cx = static_cast<double>(col) + 0.5;
                const bool inside = cx >= r.origin.x && cx < r.origin.x + r.size.width &&
                                    cy >= r.origin.y && cy < r.origin.y + r.size.height;
                // Grey 0.5 at full alpha writes 128, since 127.5 rounds up.
                ASSERT_EQ(plane.at(col, row), inside ? 128 : kBackground)
                    << "rect " << rect.origin.x << "," << rect.origin.y << " " << rect.size.width
                    << "x" << rect.size.height << " col " << col << " row " << row;
            }
        }
        ASSERT_TRUE(plane.outsideUntouched());
    }
}

TEST(BitmapContextTest, GreyLevelsBecomeRoundedBytesAndAlphaBlends) {
    struct Case {
        double background;  // filled first, opaque
        double gray;
        double alpha;
        int expected;
    };
    // The opaque cases follow grey * 255 rounded: 0.12 * 255 = 30.6 gives 31. Values below 0 clamp
    // to 0, values above 1 clamp to 255, and a NaN grey over white gives 0. With alpha 0.25 the
    // alpha becomes the byte 64 (63.75 rounded), so 200 * 191 / 255 = 149.8 gives 150. A NaN alpha
    // leaves the background, as alpha 0 does.
    const Case cases[] = {
        {0, 0.12, 1, 31},
        {0, 0.9, 1, 230},
        {0, 0.0, 1, 0},
        {0, 1.0, 1, 255},
        {0, 0.5, 1, 128},
        {0, -1.0, 1, 0},
        {0, 2.0, 1, 255},
        {1, kNaN, 1, 0},
        {0, 1.0, 0.5, 128},             // 255 * 128/255
        {200.0 / 255, 0.0, 0.25, 150},  // 200 * (1 - 64/255), rounded
        {0.12, 0.9, 0.5, 131},          // (230 * 128 + 31 * 127) / 255
        {0.12, 0.9, 0.0, 31},           // nothing drawn
        {0.12, 0.9, kNaN, 31},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "gray " << c.gray << " alpha " << c.alpha);
        // The first fill covers the whole 4 x 4 plane opaquely and the second only the 2 x 2
        // centre. Pixels (1,1) and (2,2) therefore hold the blend, and the corners keep the
        // background.
        GuardedPlane plane(4, 4, 8, 0);
        const auto context = contextOver(plane);
        pg::CGContextSetGrayFillColor(context, c.background, 1.0);
        pg::CGContextFillRect(context, pg::CGRectMake(0, 0, 4, 4));
        pg::CGContextSetGrayFillColor(context, c.gray, c.alpha);
        pg::CGContextFillRect(context, pg::CGRectMake(1, 1, 2, 2));
        EXPECT_EQ(plane.at(1, 1), c.expected);
        EXPECT_EQ(plane.at(2, 2), c.expected);
        EXPECT_EQ(plane.at(0, 0), plane.at(3, 3));  // background kept around the fill
        EXPECT_TRUE(plane.outsideUntouched());
    }
}

TEST(BitmapContextTest, NullContextIsIgnored) {
    // A default-constructed reference holds no context. Each call below must accept it without
    // effect, and the getters must return zero values.
    const pg::CGContextRef none;
    pg::CGContextSetGrayFillColor(none, 1, 1);
    pg::CGContextFillRect(none, pg::CGRectMake(0, 0, 1, 1));
    pg::CGContextSetTextPosition(none, 1, 2);
    EXPECT_EQ(pg::CGContextGetTextPosition(none), pg::CGPointMake(0, 0));
    EXPECT_EQ(pg::CGBitmapContextGetData(none), nullptr);
}

}  // namespace
