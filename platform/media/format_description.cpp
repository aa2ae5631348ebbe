/*
 * Creates shared, immutable video format descriptions for the one supported pixel format.
 */
#include "platform/media/format_description.h"

namespace platform::media {

OSStatus CMVideoFormatDescriptionCreate(FourCharCode codecType, std::int32_t width,
                                        std::int32_t height, const void* extensions,
                                        CMVideoFormatDescriptionRef* formatDescriptionOut) {
    // Only '420v' with positive width and height and no extensions is accepted; on failure the
    // output is left untouched.
    if (formatDescriptionOut == nullptr || extensions != nullptr ||
        codecType != kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange || width <= 0 || height <= 0) {
        return status::kInvalidArgument;
    }
    *formatDescriptionOut = std::make_shared<const CMVideoFormatDescription>(
        codecType, CMVideoDimensions{width, height});
    return kNoErr;
}

}  // namespace platform::media
