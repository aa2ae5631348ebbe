#pragma once

#include <optional>

#include "platform/cmio/client/hardware.h"

namespace orvik::sinktest {

// The "Quorvane" camera as this process's client library sees it.
struct CameraStreams {
    platform::cmio::CMIODeviceID device = 0;
    platform::cmio::CMIOStreamID source = 0;
    platform::cmio::CMIOStreamID sink = 0;

    // Looks at the providers folder again; empty while the camera is not there.
    static std::optional<CameraStreams> find();
};

// A stream's UInt32 property, or empty when it cannot be read.
std::optional<std::uint32_t> streamNumber(platform::cmio::CMIOStreamID stream,
                                          platform::cmio::CMIOObjectPropertySelector selector);

}  // namespace orvik::sinktest
