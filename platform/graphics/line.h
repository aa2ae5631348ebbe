#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "platform/graphics/attributed_string.h"
#include "platform/graphics/bitmap_context.h"
#include "platform/graphics/color.h"
#include "platform/graphics/font.h"

namespace platform::graphics {

struct PlacedGlyph;

// One laid-out line of text: its glyphs, already rasterised through the
// font's cache, their pen offsets and the colour. Glyph origins are rounded
// to whole pixels when drawn; the baseline is the row boundary nearest to the
// text position's y.
//
// Thread rules: immutable; may be drawn from any thread (into contexts that
// each have one user at a time).
class CTLine {
public:
    CTLine(CTFontRef font, CGColorRef color, std::vector<PlacedGlyph> glyphs, double width);
    ~CTLine();
    CTLine(const CTLine&) = delete;
    CTLine& operator=(const CTLine&) = delete;

    std::size_t glyphCount() const;
    // Sum of the advances.
    double width() const { return width_; }
    const CTFontRef& font() const { return font_; }

    // Blends the glyphs' coverage in the line's colour into the context with
    // the baseline origin at `origin`, clipped to the plane.
    void draw(CGContext& context, CGPoint origin) const;

private:
    CTFontRef font_;
    CGColorRef color_;
    std::vector<PlacedGlyph> glyphs_;
    double width_;
};
using CTLineRef = std::shared_ptr<const CTLine>;

// nullptr for a null string. Glyphs not yet in the font's cache are
// rasterised here, so drawing does no font work.
CTLineRef CTLineCreateWithAttributedString(const NSAttributedStringRef& string);

// Draws at the context's text position; the text position does not move.
// Does nothing for a null line or context.
void CTLineDraw(const CTLineRef& line, const CGContextRef& context);

// Width (sum of advances); ascent, descent (positive, below the baseline) and
// leading of the line's font, each written when its pointer is not null.
double CTLineGetTypographicBounds(const CTLineRef& line, CGFloat* ascent, CGFloat* descent,
                                  CGFloat* leading);
std::size_t CTLineGetGlyphCount(const CTLineRef& line);

}  // namespace platform::graphics
