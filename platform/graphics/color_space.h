#pragma once

#include <cstddef>
#include <memory>

namespace platform::graphics {

enum class CGColorSpaceModel { monochrome };

// A colour space. Only device grey exists: this library draws into one 8-bit
// luma plane and does no colour management, so device grey and generic grey
// are the same values.
//
// Thread rules: immutable; callable from any thread.
class CGColorSpace {
public:
    explicit CGColorSpace(CGColorSpaceModel model) : model_(model) {}

    CGColorSpaceModel model() const { return model_; }
    std::size_t numberOfComponents() const { return 1; }

private:
    CGColorSpaceModel model_;
};
using CGColorSpaceRef = std::shared_ptr<const CGColorSpace>;

CGColorSpaceRef CGColorSpaceCreateDeviceGray();

}  // namespace platform::graphics
