#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvik::test {

// An 8-bit plane with row padding and guard bytes on both sides, so a test can
// tell whether drawing touched anything outside width x height.
class GuardedPlane {
public:
    static constexpr std::size_t kGuard = 256;
    static constexpr std::uint8_t kGuardByte = 0xA5;
    static constexpr std::uint8_t kPaddingByte = 0xEE;

    GuardedPlane(std::size_t width, std::size_t height, std::size_t bytesPerRow,
                 std::uint8_t background)
        : width_(width),
          height_(height),
          bytesPerRow_(bytesPerRow),
          memory_(kGuard + bytesPerRow * height + kGuard, kGuardByte) {
        for (std::size_t row = 0; row < height; ++row) {
            for (std::size_t col = 0; col < bytesPerRow; ++col) {
                data()[row * bytesPerRow + col] = col < width ? background : kPaddingByte;
            }
        }
    }

    std::uint8_t* data() { return memory_.data() + kGuard; }
    std::size_t width() const { return width_; }
    std::size_t height() const { return height_; }
    std::size_t bytesPerRow() const { return bytesPerRow_; }
    // row counted from the top of the memory.
    std::uint8_t at(std::size_t col, std::size_t row) const {
        return memory_[kGuard + row * bytesPerRow_ + col];
    }
    // Pixels only, row by row, without padding.
    std::vector<std::uint8_t> pixels() const {
        std::vector<std::uint8_t> out;
        for (std::size_t row = 0; row < height_; ++row) {
            const auto* begin = memory_.data() + kGuard + row * bytesPerRow_;
            out.insert(out.end(), begin, begin + width_);
        }
        return out;
    }
    // True when the guards and every padding byte are as they were made.
    bool outsideUntouched() const {
        for (std::size_t i = 0; i < kGuard; ++i) {
            if (memory_[i] != kGuardByte || memory_[memory_.size() - 1 - i] != kGuardByte) {
                return false;
            }
        }
        for (std::size_t row = 0; row < height_; ++row) {
            for (std::size_t col = width_; col < bytesPerRow_; ++col) {
                if (memory_[kGuard + row * bytesPerRow_ + col] != kPaddingByte) {
                    return false;
                }
            }
        }
        return true;
    }

private:
    std::size_t width_;
    std::size_t height_;
    std::size_t bytesPerRow_;
    std::vector<std::uint8_t> memory_;
};

}  // namespace orvik::test
