/*
 * Locates the test camera through the CMIO client library. find compares each device's UID,
 * ignoring case, against OrvikConfig::deviceIDText, and it takes the device's first stream with
 * direction 0 as the source and its first with direction 1 as the sink. The local wrappers turn
 * property reads into ID lists and strings, with an unreadable string becoming empty.
 */
#include "tests/sink_process/camera_streams.h"

#include <strings.h>

#include <string>
#include <vector>

#include "shared/orvik_config.h"
#include "tools/common/cmio_properties.h"

namespace cmio = platform::cmio;

namespace orvik::sinktest {

namespace {

std::vector<cmio::CMIOObjectID> ids(cmio::CMIOObjectID object,
                                    cmio::CMIOObjectPropertySelector selector) {
    return orvik::tools::readIDs(object, selector);
}

std::string text(cmio::CMIOObjectID object, cmio::CMIOObjectPropertySelector selector) {
    return orvik::tools::readString(object, selector).value_or(std::string());
}

}  // namespace

std::optional<std::uint32_t> streamNumber(cmio::CMIOStreamID stream,
                                          cmio::CMIOObjectPropertySelector selector) {
    return orvik::tools::readNumber(stream, selector);
}

std::optional<CameraStreams> CameraStreams::find() {
    const std::string wanted(OrvikConfig::deviceIDText);
    for (cmio::CMIODeviceID device :
         ids(cmio::kCMIOObjectSystemObject, cmio::kCMIOHardwarePropertyDevices)) {
        if (::strcasecmp(text(device, cmio::kCMIODevicePropertyDeviceUID).c_str(),
                         wanted.c_str()) != 0) {
            continue;
        }
        CameraStreams found;
        found.device = device;
        for (cmio::CMIOStreamID stream : ids(device, cmio::kCMIODevicePropertyStreams)) {
            const auto direction = streamNumber(stream, cmio::kCMIOStreamPropertyDirection);
            // An unreadable direction is an empty optional, which equals neither 0u nor 1u, so
            // that stream is ignored; a later stream in the same direction never replaces the
            // first one.
            if (direction == 0u && found.source == 0) {
                found.source = stream;
            } else if (direction == 1u && found.sink == 0) {
                found.sink = stream;
            }
        }
        // A matching device that lacks either stream is skipped and the search goes on to the next
        // device; nullopt is returned when no device qualifies.
        if (found.source != 0 && found.sink != 0) {
            return found;
        }
    }
    return std::nullopt;
}

}  // namespace orvik::sinktest
