/*
 * Turns a camera description into the list of modes a node offers, and gives each mode's name, SPA
 * format id, row stride, frame size and label. The two switches and nodePixelFormatOf must list
 * the same three formats. offeredFor builds its list size by size, then rate by rate, then format
 * by format, so the camera's own NV12 mode comes first.
 */
#include "platform/pipewire/node_mode.h"

#include <spa/param/video/raw.h>

namespace platform::pipewire {

const char* nodePixelFormatName(NodePixelFormat format) {
    switch (format) {
        case NodePixelFormat::nv12:
            return "NV12";
        case NodePixelFormat::i420:
            return "I420";
        case NodePixelFormat::yuy2:
            return "YUY2";
    }
    // Reached only for a value outside the three enumerators.
    return "?";
}

std::uint32_t spaVideoFormat(NodePixelFormat format) {
    switch (format) {
        case NodePixelFormat::nv12:
            return SPA_VIDEO_FORMAT_NV12;
        case NodePixelFormat::i420:
            return SPA_VIDEO_FORMAT_I420;
        case NodePixelFormat::yuy2:
            return SPA_VIDEO_FORMAT_YUY2;
    }
    return SPA_VIDEO_FORMAT_UNKNOWN;
}

std::optional<NodePixelFormat> nodePixelFormatOf(std::uint32_t spaFormat) {
    for (const NodePixelFormat format :
         {NodePixelFormat::nv12, NodePixelFormat::i420, NodePixelFormat::yuy2}) {
        // Each known format is mapped forward and compared; any other id gives nullopt.
        if (spaVideoFormat(format) == spaFormat) {
            return format;
        }
    }
    return std::nullopt;
}

std::int32_t NodeMode::stride() const {
    // YUY2 packs two bytes per pixel in its only plane; NV12 and I420 start with a
    // one-byte-per-pixel luma plane.
    return format == NodePixelFormat::yuy2 ? width * 2 : width;
}

std::size_t NodeMode::frameSize() const {
    if (width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0) {
        return 0;
    }
    const auto pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    // For 1280x720, NV12 and I420 take 921600 + 460800 = 1382400 bytes, and YUY2 takes 1843200.
    return format == NodePixelFormat::yuy2 ? pixels * 2 : pixels + pixels / 2;
}

std::string NodeMode::text() const {
    return std::string(nodePixelFormatName(format)) + " " + std::to_string(width) + "x" +
           std::to_string(height) + " " + std::to_string(rateNumerator) + "/" +
           std::to_string(rateDenominator);
}

std::vector<NodeMode> NodeMode::offeredFor(const CameraNodeDescription& camera) {
    struct Size {
        std::int32_t width, height;
    };
    std::vector<Size> sizes{{camera.width, camera.height}};
    for (const Size smaller : {Size{1280, 720}, Size{640, 480}}) {
        // A size must be strictly smaller in both directions, so a 1280x720 camera adds only
        // 640x480.
        if (smaller.width < camera.width && smaller.height < camera.height) {
            sizes.push_back(smaller);
        }
    }
    struct Rate {
        std::uint32_t numerator, denominator;
    };
    std::vector<Rate> rates{{camera.frameRateNumerator, camera.frameRateDenominator}};
    // Half the rate: every other frame. Only where that is at least 1 fps.
    if (camera.frameRateNumerator >= 2 * camera.frameRateDenominator) {
        // 30/1 gives 15/1; an odd 15/1 doubles the denominator instead, giving 15/2 (7.5 fps); 1/1
        // gets no half rate.
        rates.push_back(camera.frameRateNumerator % 2 == 0
                            ? Rate{camera.frameRateNumerator / 2, camera.frameRateDenominator}
                            : Rate{camera.frameRateNumerator, camera.frameRateDenominator * 2});
    }
    std::vector<NodeMode> modes;
    for (const Size size : sizes) {
        for (const Rate rate : rates) {
            for (const NodePixelFormat format :
                 {NodePixelFormat::nv12, NodePixelFormat::i420, NodePixelFormat::yuy2}) {
                modes.push_back(
                    NodeMode{format, size.width, size.height, rate.numerator, rate.denominator});
            }
        }
    }
    return modes;
}

}  // namespace platform::pipewire
