/*
 * Draws texts with one shared font from many threads at once and compares each picture with the
 * one drawn serially by a second font of the same name and size. render draws white text with its
 * baseline at (4, 16) in a fresh 640 x 64 grey picture. Equal fonts must therefore give equal
 * bytes for the same text, whichever thread draws it.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/graphics/attributed_string.h"
#include "platform/graphics/bitmap_context.h"
#include "platform/graphics/color.h"
#include "platform/graphics/color_space.h"
#include "platform/graphics/font.h"
#include "platform/graphics/line.h"

namespace pg = platform::graphics;

namespace {

std::vector<std::uint8_t> render(const pg::CTFontRef& font, const std::string& text) {
    std::vector<std::uint8_t> pixels(640 * 64, 0);
    const auto context = pg::CGBitmapContextCreate(pixels.data(), 640, 64, 8, 640,
                                                   pg::CGColorSpaceCreateDeviceGray(), 0);
    const auto line =
        pg::CTLineCreateWithAttributedString(std::make_shared<const pg::NSAttributedString>(
            text, pg::CTStringAttributes{font, pg::CGColorCreateGenericGray(1, 1)}));
    pg::CGContextSetTextPosition(context, 4, 16);
    pg::CTLineDraw(line, context);
    return pixels;
}

// One font shared by threads that lay out and draw different texts at once:
// every picture matches the one drawn alone, and each glyph is made once.
TEST(TextConcurrencyTest, SharedFontDrawsFromManyThreads) {
    const std::vector<std::string> texts = {"QUORVANE  frame 1", "09:05:01.007", "abcdefghijklm",
                                            "NOPQRSTUVWXYZ",     "0123456789:.", "nopqrstuvwxyz"};
    // A separate font object, so its glyph count comes only from the serial renders and can be
    // compared with the shared font's.
    const auto reference = pg::CTFontCreateWithName("Menlo-Bold", 32);
    std::vector<std::vector<std::uint8_t>> expected;
    for (const std::string& text : texts) {
        expected.push_back(render(reference, text));
    }

    const auto shared = pg::CTFontCreateWithName("Menlo-Bold", 32);
    // Four renders of each text, one thread apiece; each thread writes only its own slot of got.
    std::vector<std::vector<std::uint8_t>> got(texts.size() * 4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < got.size(); ++i) {
        threads.emplace_back([&, i] { got[i] = render(shared, texts[i % texts.size()]); });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i], expected[i % texts.size()]) << texts[i % texts.size()];
    }
    // Equal counts mean that concurrent layout rasterised no glyph twice.
    EXPECT_EQ(shared->glyphsRasterized(), reference->glyphsRasterized());
}

}  // namespace
