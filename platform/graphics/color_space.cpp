/*
 * Creates the only supported colour space, monochrome, shared and immutable.
 */
#include "platform/graphics/color_space.h"

namespace platform::graphics {

CGColorSpaceRef CGColorSpaceCreateDeviceGray() {
    return std::make_shared<const CGColorSpace>(CGColorSpaceModel::monochrome);
}

}  // namespace platform::graphics
