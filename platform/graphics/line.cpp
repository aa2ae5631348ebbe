/*
 * Holds one laid-out line and draws it into a bitmap context. CTLineCreateWithAttributedString
 * asks the font's face to lay the string out, which rasterises any uncached glyphs, and stores the
 * glyphs with the font, the foreground colour and the width. draw then only rounds positions and
 * blends each glyph's coverage mask into the context. The free functions accept null lines and
 * contexts, returning zeros or doing nothing.
 */
#include "platform/graphics/line.h"

#include <cmath>

#include "platform/graphics/font_face.h"
#include "platform/graphics/pixel_math.h"

namespace platform::graphics {

namespace {

// Beyond this, a glyph origin lies far outside any plane a context accepts;
// also keeps the conversion to long defined.
constexpr double kFarAway = 1e12;

}  // namespace

CTLine::CTLine(CTFontRef font, CGColorRef color, std::vector<PlacedGlyph> glyphs, double width)
    : font_(std::move(font)), color_(std::move(color)), glyphs_(std::move(glyphs)), width_(width) {}

CTLine::~CTLine() = default;

std::size_t CTLine::glyphCount() const {
    return glyphs_.size();
}

void CTLine::draw(CGContext& context, CGPoint origin) const {
    // Without a colour the line draws black at full opacity; an alpha of 0.5 becomes 128.
    const std::uint8_t gray = color_ ? unitToByte(color_->gray()) : 0;
    const std::uint32_t alpha = color_ ? unitToByte(color_->alpha()) : 255;
    // Rounds half up to a row boundary: y 10.5 gives 11, 10.4 gives 10.
    const double baseline = std::floor(origin.y + 0.5);
    // Written as a negated comparison so a NaN baseline also returns.
    if (!(std::fabs(baseline) < kFarAway)) {
        return;
    }
    // Row (from the top of the memory) just above the baseline is
    // height - 1 - baseline; a glyph row `top` above the baseline starts at
    // height - baseline - top.
    const long baselineRow = static_cast<long>(context.height()) - static_cast<long>(baseline);
    for (const PlacedGlyph& glyph : glyphs_) {
        const GlyphImage& image = *glyph.image;
        // Empty images still had their advance counted in the following glyphs' x.
        if (image.width == 0 || image.rows == 0) {
            continue;
        }
        // Each glyph is rounded from its unrounded offset, so rounding error does not accumulate
        // along the line.
        const double pen = std::floor(origin.x + glyph.x + 0.5);
        if (!(std::fabs(pen) < kFarAway)) {
            continue;
        }
        context.blendMask(image.coverage.data(), image.width, image.rows,
                          static_cast<long>(pen) + image.left, baselineRow - image.top, gray,
                          alpha);
    }
}

CTLineRef CTLineCreateWithAttributedString(const NSAttributedStringRef& string) {
    if (!string) {
        return nullptr;
    }
    const CTStringAttributes& attributes = string->attributes();
    std::vector<PlacedGlyph> glyphs;
    double width = 0;
    // Without a font the line is still created, empty and with width 0.
    if (attributes.font) {
        glyphs = attributes.font->face().layout(string->string(), &width);
    }
    return std::make_shared<const CTLine>(attributes.font, attributes.foregroundColor,
                                          std::move(glyphs), width);
}

void CTLineDraw(const CTLineRef& line, const CGContextRef& context) {
    if (line && context) {
        line->draw(*context, context->textPosition());
    }
}

double CTLineGetTypographicBounds(const CTLineRef& line, CGFloat* ascent, CGFloat* descent,
                                  CGFloat* leading) {
    // A null line and a line without a font both report zero metrics.
    const CTFontRef* font = line ? &line->font() : nullptr;
    const bool hasFont = font != nullptr && *font != nullptr;
    if (ascent != nullptr) {
        *ascent = hasFont ? (*font)->ascent() : 0.0;
    }
    if (descent != nullptr) {
        *descent = hasFont ? (*font)->descent() : 0.0;
    }
    if (leading != nullptr) {
        *leading = hasFont ? (*font)->leading() : 0.0;
    }
    return line ? line->width() : 0.0;
}

std::size_t CTLineGetGlyphCount(const CTLineRef& line) {
    return line ? line->glyphCount() : 0;
}

}  // namespace platform::graphics
