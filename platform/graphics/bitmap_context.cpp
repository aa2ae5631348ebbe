/*
 * Implements the grey bitmap context. Creation checks the requested format and sizes, fills and
 * mask blends write into the caller's 8-bit rows, and the C-style functions forward to the context
 * and ignore a null one. Rectangle fills turn user-space edges into pixel spans by the
 * pixel-centre rule and then flip rows, because memory rows run top down. Mask blends already
 * arrive in memory coordinates. The fill colour stored by setFillGray is kept as bytes and used by
 * every later fillRect.
 */
#include "platform/graphics/bitmap_context.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/graphics/pixel_math.h"

namespace platform::graphics {

namespace {

// The pixels [begin, end) of an axis of n pixels whose centres lie in
// [lo, hi). False when none do (also for NaN edges).
bool pixelSpan(double lo, double hi, std::size_t n, std::size_t* begin, std::size_t* end) {
    if (std::isnan(lo) || std::isnan(hi)) {
        return false;
    }
    // Centre i + 0.5 >= lo  <=>  i >= ceil(lo - 0.5); likewise for hi.
    // Clamping in double first keeps the conversion defined for any input.
    const double limit = static_cast<double>(n);
    // Example: lo 2.3 and hi 5.5 give ceil(1.8) = 2 and ceil(5.0) = 5, so pixels 2, 3 and 4, whose
    // centres 2.5, 3.5 and 4.5 lie in [2.3, 5.5). The clamp also brings infinities into [0, n].
    const double b = std::clamp(std::ceil(lo - 0.5), 0.0, limit);
    const double e = std::clamp(std::ceil(hi - 0.5), 0.0, limit);
    // Rejects empty and reversed spans. For example, lo 3.0 and hi 3.4 both round to 3, so no
    // pixel centre lies between them.
    if (!(b < e)) {
        return false;
    }
    *begin = static_cast<std::size_t>(b);
    *end = static_cast<std::size_t>(e);
    return true;
}

}  // namespace

CGContext::CGContext(std::uint8_t* data, std::size_t width, std::size_t height,
                     std::size_t bytesPerRow)
    : data_(data), width_(width), height_(height), bytesPerRow_(bytesPerRow) {}

void CGContext::setFillGray(CGFloat gray, CGFloat alpha) {
    fillGray_ = unitToByte(gray);
    fillAlpha_ = unitToByte(alpha);
}

void CGContext::fillRect(const CGRect& rect) {
    // A fully transparent fill changes no byte, so it returns before any geometry work.
    if (fillAlpha_ == 0) {
        return;
    }
    const CGRect r = CGRectStandardize(rect);
    std::size_t x0 = 0;
    std::size_t x1 = 0;
    std::size_t y0 = 0;  // rows counted from the bottom
    std::size_t y1 = 0;
    if (!pixelSpan(r.origin.x, r.origin.x + r.size.width, width_, &x0, &x1) ||
        !pixelSpan(r.origin.y, r.origin.y + r.size.height, height_, &y0, &y1)) {
        return;
    }
    const std::size_t count = x1 - x0;
    // Rows counted from the bottom become memory rows counted from the top. For height 10 and a y
    // span of [2, 5), memory rows 5, 6 and 7 are written.
    for (std::size_t row = height_ - y1; row < height_ - y0; ++row) {
        std::uint8_t* p = data_ + row * bytesPerRow_ + x0;
        // Opaque fills overwrite the bytes with memset; partly transparent ones blend each byte
        // through blendByte.
        if (fillAlpha_ == 255) {
            std::memset(p, fillGray_, count);
        } else {
            for (std::size_t i = 0; i < count; ++i) {
                p[i] = blendByte(p[i], fillGray_, fillAlpha_);
            }
        }
    }
}

void CGContext::blendMask(const std::uint8_t* mask, int maskWidth, int maskRows, long left,
                          long top, std::uint8_t gray, std::uint32_t alpha) {
    if (mask == nullptr || maskWidth <= 0 || maskRows <= 0 || alpha == 0) {
        return;
    }
    const long w = static_cast<long>(width_);
    const long h = static_cast<long>(height_);
    // Clipping uses signed arithmetic because left and top may be negative or run past the edges.
    // For example, left -3 with maskWidth 10 on a plane 100 wide covers columns 0 to 6, starting
    // at mask column 3.
    const long c0 = std::max(left, 0L);
    const long c1 = std::min(left + maskWidth, w);
    const long r0 = std::max(top, 0L);
    const long r1 = std::min(top + maskRows, h);
    if (c0 >= c1 || r0 >= r1) {
        return;
    }
    // Branch-free inner loops so the compiler can vectorise them; zero
    // coverage blends to the same byte.
    const auto count = static_cast<std::size_t>(c1 - c0);
    for (long row = r0; row < r1; ++row) {
        const std::uint8_t* m =
            mask + static_cast<std::size_t>(row - top) * static_cast<std::size_t>(maskWidth) +
            static_cast<std::size_t>(c0 - left);
        std::uint8_t* p = data_ + static_cast<std::size_t>(row) * bytesPerRow_ + c0;
        if (alpha == 255) {
            for (std::size_t i = 0; i < count; ++i) {
                p[i] = blendByte(p[i], gray, m[i]);
            }
        } else {
            for (std::size_t i = 0; i < count; ++i) {
                // Coverage is scaled by alpha with rounding. For example, m 255 at alpha 128 gives
                // (32640 + 127) / 255 = 128.
                p[i] = blendByte(p[i], gray, (m[i] * alpha + 127u) / 255u);
            }
        }
    }
}

CGContextRef CGBitmapContextCreate(void* data, std::size_t width, std::size_t height,
                                   std::size_t bitsPerComponent, std::size_t bytesPerRow,
                                   const CGColorSpaceRef& space, CGBitmapInfo bitmapInfo) {
    // A stride of 0 means tightly packed rows of width bytes each.
    if (bytesPerRow == 0) {
        bytesPerRow = width;
    }
    // The last test rejects strides for which height * bytesPerRow would overflow size_t.
    if (data == nullptr || space == nullptr || space->model() != CGColorSpaceModel::monochrome ||
        bitsPerComponent != 8 || bitmapInfo != kCGImageAlphaNone || width == 0 || height == 0 ||
        width > kCGBitmapContextMaxDimension || height > kCGBitmapContextMaxDimension ||
        bytesPerRow < width || bytesPerRow > SIZE_MAX / height) {
        return nullptr;
    }
    return std::make_shared<CGContext>(static_cast<std::uint8_t*>(data), width, height,
                                       bytesPerRow);
}

// These accessors give nullptr or 0 for a null context.
void* CGBitmapContextGetData(const CGContextRef& context) {
    return context ? context->data() : nullptr;
}

std::size_t CGBitmapContextGetWidth(const CGContextRef& context) {
    return context ? context->width() : 0;
}

std::size_t CGBitmapContextGetHeight(const CGContextRef& context) {
    return context ? context->height() : 0;
}

std::size_t CGBitmapContextGetBytesPerRow(const CGContextRef& context) {
    return context ? context->bytesPerRow() : 0;
}

void CGContextSetGrayFillColor(const CGContextRef& context, CGFloat gray, CGFloat alpha) {
    if (context) {
        context->setFillGray(gray, alpha);
    }
}

void CGContextFillRect(const CGContextRef& context, CGRect rect) {
    if (context) {
        context->fillRect(rect);
    }
}

void CGContextSetTextPosition(const CGContextRef& context, CGFloat x, CGFloat y) {
    if (context) {
        context->setTextPosition(CGPoint{x, y});
    }
}

CGPoint CGContextGetTextPosition(const CGContextRef& context) {
    return context ? context->textPosition() : CGPoint{};
}

}  // namespace platform::graphics
