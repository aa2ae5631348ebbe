#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cmio/client/camera_directory.h"
#include "platform/cmio/client/hardware.h"
#include "platform/media/cm_time.h"

namespace orvik::tools {

// A camera and its streams, as the client library finds them.
using StreamDescription = platform::cmio::CameraStream;
using CameraDescription = platform::cmio::Camera;

// What the tools ask of the cameras: the lookup is the client library's
// (platform::cmio::CameraDirectory); the rest reads the hardware interface.
//
// Thread rules: callable from any thread (the hardware interface is).
class CameraDirectory {
public:
    // Asks the system for its devices, which looks at the providers again.
    static std::vector<CameraDescription> cameras() {
        return platform::cmio::CameraDirectory::cameras();
    }
    // The camera whose unique id equals `query` ignoring ASCII case, else the
    // one whose name equals it exactly.
    static std::optional<CameraDescription> find(const std::vector<CameraDescription>& cameras,
                                                 std::string_view query) {
        return platform::cmio::CameraDirectory::find(cameras, query);
    }
    // 'livn' of the device: false once its extension is gone (or the device
    // is no longer known).
    static bool isAlive(platform::cmio::CMIODeviceID device);
    // Whether the device is still in the system's list (looks again).
    static bool isListed(platform::cmio::CMIODeviceID device);
    // Why the camera with this unique id last ended our connection, when its
    // service said so (e.g. status::kClientDropped); looks at the providers
    // again first, so an end that just happened is counted.
    static std::optional<platform::cmio::CMIOConnectionEnd> lastEndOf(std::string_view uniqueID);
    // Camera services that refused this process at hello, and why.
    static std::vector<platform::cmio::CMIOConnectionEnd> refusals();
    // The stream's frame duration; nullopt when it does not say.
    static std::optional<platform::media::CMTime> frameDuration(
        platform::cmio::CMIOStreamID stream);
};

}  // namespace orvik::tools
