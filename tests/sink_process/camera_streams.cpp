#include "tests/sink_process/camera_streams.h"

#include <strings.h>

#include <string>
#include <vector>

#include "shared/orvik_config.h"

namespace cmio = platform::cmio;

namespace orvik::sinktest {

namespace {

cmio::CMIOObjectPropertyAddress address(cmio::CMIOObjectPropertySelector selector) {
    return {selector, cmio::kCMIOObjectPropertyScopeGlobal, cmio::kCMIOObjectPropertyElementMain};
}

std::vector<cmio::CMIOObjectID> ids(cmio::CMIOObjectID object,
                                    cmio::CMIOObjectPropertySelector selector) {
    const auto a = address(selector);
    std::uint32_t size = 0;
    if (cmio::CMIOObjectGetPropertyDataSize(object, &a, 0, nullptr, &size) != platform::kNoErr) {
        return {};
    }
    std::vector<cmio::CMIOObjectID> out(size / sizeof(cmio::CMIOObjectID));
    std::uint32_t used = 0;
    if (!out.empty() && cmio::CMIOObjectGetPropertyData(object, &a, 0, nullptr, size, &used,
                                                        out.data()) != platform::kNoErr) {
        return {};
    }
    out.resize(used / sizeof(cmio::CMIOObjectID));
    return out;
}

std::string text(cmio::CMIOObjectID object, cmio::CMIOObjectPropertySelector selector) {
    const auto a = address(selector);
    cmio::CFStringRef value = nullptr;
    std::uint32_t used = 0;
    if (cmio::CMIOObjectGetPropertyData(object, &a, 0, nullptr, sizeof value, &used, &value) !=
        platform::kNoErr) {
        return {};
    }
    return cmio::CFStringGetText(value);
}

}  // namespace

std::optional<std::uint32_t> streamNumber(cmio::CMIOStreamID stream,
                                          cmio::CMIOObjectPropertySelector selector) {
    const auto a = address(selector);
    std::uint32_t value = 0;
    std::uint32_t used = 0;
    if (cmio::CMIOObjectGetPropertyData(stream, &a, 0, nullptr, sizeof value, &used, &value) !=
            platform::kNoErr ||
        used != sizeof value) {
        return std::nullopt;
    }
    return value;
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
            if (direction == 0u && found.source == 0) {
                found.source = stream;
            } else if (direction == 1u && found.sink == 0) {
                found.sink = stream;
            }
        }
        if (found.source != 0 && found.sink != 0) {
            return found;
        }
    }
    return std::nullopt;
}

}  // namespace orvik::sinktest
