#pragma once

// Internal to platform_graphics: how colour values become 8-bit samples.

#include <cmath>
#include <cstdint>

namespace platform::graphics {

// Clamps to [0, 1]; NaN becomes 0 so no later conversion is undefined.
inline double clampUnit(double v) {
    if (!(v > 0.0)) {
        return 0.0;
    }
    return v < 1.0 ? v : 1.0;
}

// A unit value as an 8-bit sample, rounded to nearest: 0.12 -> 31, 0.9 -> 230.
inline std::uint8_t unitToByte(double v) {
    return static_cast<std::uint8_t>(std::lround(clampUnit(v) * 255.0));
}

// Source-over with an 8-bit alpha: (src * a + dst * (255 - a)) / 255, rounded.
inline std::uint8_t blendByte(std::uint8_t dst, std::uint8_t src, std::uint32_t alpha) {
    const std::uint32_t v = src * alpha + dst * (255u - alpha) + 127u;
    // Exact division by 255 for v < 65536 without a divide.
    return static_cast<std::uint8_t>((v + 1u + (v >> 8)) >> 8);
}

}  // namespace platform::graphics
