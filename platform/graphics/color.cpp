/*
 * Builds immutable grey colours whose gray and alpha are clamped by clampUnit on construction.
 */
#include "platform/graphics/color.h"

#include "platform/graphics/pixel_math.h"

namespace platform::graphics {

CGColor::CGColor(CGFloat gray, CGFloat alpha) : gray_(clampUnit(gray)), alpha_(clampUnit(alpha)) {}

CGColorRef CGColorCreateGenericGray(CGFloat gray, CGFloat alpha) {
    return std::make_shared<const CGColor>(gray, alpha);
}

}  // namespace platform::graphics
