#pragma once

#include <cstdint>
#include <memory>

#include "platform/media/status.h"

namespace platform::media {

using FourCharCode = std::uint32_t;

constexpr FourCharCode fourCC(const char (&s)[5]) {
    return (static_cast<FourCharCode>(static_cast<unsigned char>(s[0])) << 24) |
           (static_cast<FourCharCode>(static_cast<unsigned char>(s[1])) << 16) |
           (static_cast<FourCharCode>(static_cast<unsigned char>(s[2])) << 8) |
           static_cast<FourCharCode>(static_cast<unsigned char>(s[3]));
}

// Bi-planar 4:2:0 8-bit Y'CbCr, video range: plane 0 luma, plane 1 CbCr pairs.
inline constexpr FourCharCode kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange = fourCC("420v");

struct CMVideoDimensions {
    std::int32_t width = 0;
    std::int32_t height = 0;
    friend bool operator==(const CMVideoDimensions&, const CMVideoDimensions&) = default;
};

// Immutable description of a video format; shared, thread-safe.
class CMVideoFormatDescription {
public:
    CMVideoFormatDescription(FourCharCode codecType, CMVideoDimensions dimensions)
        : codecType_(codecType), dimensions_(dimensions) {}
    FourCharCode codecType() const { return codecType_; }
    CMVideoDimensions dimensions() const { return dimensions_; }
    bool operator==(const CMVideoFormatDescription& other) const = default;

private:
    FourCharCode codecType_;
    CMVideoDimensions dimensions_;
};
using CMVideoFormatDescriptionRef = std::shared_ptr<const CMVideoFormatDescription>;

// Extensions are not supported: pass nullptr. Fails with kInvalidArgument for
// a non-positive size or a codec other than '420v'.
OSStatus CMVideoFormatDescriptionCreate(FourCharCode codecType, std::int32_t width,
                                        std::int32_t height, const void* extensions,
                                        CMVideoFormatDescriptionRef* formatDescriptionOut);

}  // namespace platform::media
