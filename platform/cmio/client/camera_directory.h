#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cmio/client/hardware.h"

namespace platform::cmio {

struct CameraStream {
    CMIOStreamID id = 0;
    std::string name;
    std::uint32_t direction = 0;  // kCMIOStreamPropertyDirection: 0 source, 1 sink
};

struct Camera {
    CMIODeviceID id = 0;
    std::string name;
    std::string uniqueID;
    std::vector<CameraStream> streams;  // in the camera's order

    // The first stream a capture client can open; nullptr when there is none.
    const CameraStream* firstSourceStream() const;
    // The first stream a feeder can fill; nullptr when there is none.
    const CameraStream* firstSinkStream() const;
    // The first stream of that name; nullptr when there is none.
    const CameraStream* streamNamed(std::string_view streamName) const;
};

// Finding a camera and reading what a client needs of it, through the
// hardware interface, written once for every client (the application's frame
// pusher, the tools).
//
// Thread rules: callable from any thread (the hardware interface is).
class CameraDirectory {
public:
    // The cameras the camera service knows right now (looks at the providers
    // again). A camera whose properties cannot be read (its extension ended
    // while we asked) is left out.
    static std::vector<Camera> cameras();
    // The camera whose unique id equals `query` ignoring ASCII case, else the
    // first one whose name equals it exactly.
    static std::optional<Camera> find(const std::vector<Camera>& cameras, std::string_view query);
};

}  // namespace platform::cmio
