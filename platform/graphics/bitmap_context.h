#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/graphics/color_space.h"
#include "platform/graphics/geometry.h"

namespace platform::graphics {

// Bitmap info: only 0 (no alpha channel) exists for a grey plane.
using CGBitmapInfo = std::uint32_t;
inline constexpr CGBitmapInfo kCGImageAlphaNone = 0;

// A drawing context laid over one 8-bit grey plane that the caller owns.
//
// Geometry: user space has its origin at the bottom-left corner, y up, one
// unit per pixel, so user y maps to row height-1-y of the memory and the
// first row of the memory is the top edge of the picture.
//
// Rasterisation rule (fills and glyph placement): a pixel belongs to a shape
// when its centre lies inside it, left and bottom edges inclusive, right and
// top edges exclusive. A fill of (x, y, w, h) with whole numbers thus covers
// exactly columns [x, x+w) and rows [height-y-h, height-y) of the memory,
// clipped to the plane; rectangles that share an edge never overlap. Fills
// are not anti-aliased; text is (its coverage comes from the font's
// rasteriser).
//
// Memory: the context writes straight into `data` (no copy) and only into
// the first `width` bytes of each of the `height` rows: row padding beyond
// `width` is never touched. The memory must outlive the context.
//
// Thread rules: one thread at a time per context (it holds the fill colour and
// the text position); different contexts are independent.
class CGContext {
public:
    CGContext(std::uint8_t* data, std::size_t width, std::size_t height, std::size_t bytesPerRow);
    CGContext(const CGContext&) = delete;
    CGContext& operator=(const CGContext&) = delete;

    std::uint8_t* data() const { return data_; }
    std::size_t width() const { return width_; }
    std::size_t height() const { return height_; }
    std::size_t bytesPerRow() const { return bytesPerRow_; }

    void setFillGray(CGFloat gray, CGFloat alpha);
    void fillRect(const CGRect& rect);

    CGPoint textPosition() const { return textPosition_; }
    void setTextPosition(CGPoint position) { textPosition_ = position; }

    // Blends a coverage mask (rows top to bottom, `maskWidth` bytes each) of
    // an 8-bit grey value at `alpha` (0-255). (left, top) is the mask's
    // top-left pixel in memory coordinates (column, row from the top); parts
    // outside the plane are clipped.
    void blendMask(const std::uint8_t* mask, int maskWidth, int maskRows, long left, long top,
                   std::uint8_t gray, std::uint32_t alpha);

private:
    std::uint8_t* data_;
    std::size_t width_;
    std::size_t height_;
    std::size_t bytesPerRow_;
    std::uint8_t fillGray_ = 0;
    std::uint32_t fillAlpha_ = 255;
    CGPoint textPosition_{};
};
using CGContextRef = std::shared_ptr<CGContext>;

// Largest width or height a context accepts.
inline constexpr std::size_t kCGBitmapContextMaxDimension = 1u << 20;

// A context over `data`. Supported: 8 bits per component, a device-grey
// colour space, bitmap info 0, bytesPerRow >= width (0 means width), width and
// height 1 ... kCGBitmapContextMaxDimension. Anything else, or data nullptr,
// gives nullptr.
CGContextRef CGBitmapContextCreate(void* data, std::size_t width, std::size_t height,
                                   std::size_t bitsPerComponent, std::size_t bytesPerRow,
                                   const CGColorSpaceRef& space, CGBitmapInfo bitmapInfo);

void* CGBitmapContextGetData(const CGContextRef& context);
std::size_t CGBitmapContextGetWidth(const CGContextRef& context);
std::size_t CGBitmapContextGetHeight(const CGContextRef& context);
std::size_t CGBitmapContextGetBytesPerRow(const CGContextRef& context);

// Drawing calls on a null context do nothing.
void CGContextSetGrayFillColor(const CGContextRef& context, CGFloat gray, CGFloat alpha);
void CGContextFillRect(const CGContextRef& context, CGRect rect);
void CGContextSetTextPosition(const CGContextRef& context, CGFloat x, CGFloat y);
// (0, 0) for a null context.
CGPoint CGContextGetTextPosition(const CGContextRef& context);

}  // namespace platform::graphics
