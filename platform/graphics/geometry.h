#pragma once

namespace platform::graphics {

// User-space coordinates: origin at the bottom-left corner of the bitmap, y up,
// one unit per pixel.
using CGFloat = double;

struct CGPoint {
    CGFloat x = 0;
    CGFloat y = 0;
    friend bool operator==(const CGPoint&, const CGPoint&) = default;
};

struct CGSize {
    CGFloat width = 0;
    CGFloat height = 0;
    friend bool operator==(const CGSize&, const CGSize&) = default;
};

struct CGRect {
    CGPoint origin;
    CGSize size;
    friend bool operator==(const CGRect&, const CGRect&) = default;
};

// a b 0 / c d 0 / tx ty 1, as a row-vector transform.
struct CGAffineTransform {
    CGFloat a = 1;
    CGFloat b = 0;
    CGFloat c = 0;
    CGFloat d = 1;
    CGFloat tx = 0;
    CGFloat ty = 0;
    friend bool operator==(const CGAffineTransform&, const CGAffineTransform&) = default;
};

inline constexpr CGAffineTransform CGAffineTransformIdentity{};

constexpr CGPoint CGPointMake(CGFloat x, CGFloat y) {
    return CGPoint{x, y};
}
constexpr CGSize CGSizeMake(CGFloat width, CGFloat height) {
    return CGSize{width, height};
}
constexpr CGRect CGRectMake(CGFloat x, CGFloat y, CGFloat width, CGFloat height) {
    return CGRect{CGPoint{x, y}, CGSize{width, height}};
}

// The same rectangle with a non-negative width and height.
constexpr CGRect CGRectStandardize(const CGRect& rect) {
    CGRect r = rect;
    if (r.size.width < 0) {
        r.origin.x += r.size.width;
        r.size.width = -r.size.width;
    }
    if (r.size.height < 0) {
        r.origin.y += r.size.height;
        r.size.height = -r.size.height;
    }
    return r;
}

}  // namespace platform::graphics
