#pragma once

#include <memory>

#include "platform/graphics/geometry.h"

namespace platform::graphics {

// A grey colour with alpha, both clamped to [0, 1] (NaN reads as 0).
//
// Thread rules: immutable; callable from any thread.
class CGColor {
public:
    CGColor(CGFloat gray, CGFloat alpha);

    CGFloat gray() const { return gray_; }
    CGFloat alpha() const { return alpha_; }

private:
    CGFloat gray_;
    CGFloat alpha_;
};
using CGColorRef = std::shared_ptr<const CGColor>;

CGColorRef CGColorCreateGenericGray(CGFloat gray, CGFloat alpha);

}  // namespace platform::graphics
