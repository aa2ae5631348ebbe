#include "tools/common/camera_directory.h"

#include <algorithm>

namespace orvik::tools {

namespace cmio = platform::cmio;

namespace {

cmio::CMIOObjectPropertyAddress address(cmio::CMIOObjectPropertySelector selector) {
    return {selector, cmio::kCMIOObjectPropertyScopeGlobal, cmio::kCMIOObjectPropertyElementMain};
}

std::optional<std::string> readString(cmio::CMIOObjectID object,
                                      cmio::CMIOObjectPropertySelector selector) {
    const auto where = address(selector);
    cmio::CFStringRef text = nullptr;
    std::uint32_t used = 0;
    if (cmio::CMIOObjectGetPropertyData(object, &where, 0, nullptr, sizeof text, &used, &text) !=
            platform::kNoErr ||
        used != sizeof text) {
        return std::nullopt;
    }
    return cmio::CFStringGetText(text);
}

std::optional<std::uint32_t> readNumber(cmio::CMIOObjectID object,
                                        cmio::CMIOObjectPropertySelector selector) {
    const auto where = address(selector);
    std::uint32_t value = 0;
    std::uint32_t used = 0;
    if (cmio::CMIOObjectGetPropertyData(object, &where, 0, nullptr, sizeof value, &used, &value) !=
            platform::kNoErr ||
        used != sizeof value) {
        return std::nullopt;
    }
    return value;
}

std::vector<cmio::CMIOObjectID> readIDs(cmio::CMIOObjectID object,
                                        cmio::CMIOObjectPropertySelector selector) {
    const auto where = address(selector);
    std::uint32_t size = 0;
    if (cmio::CMIOObjectGetPropertyDataSize(object, &where, 0, nullptr, &size) !=
        platform::kNoErr) {
        return {};
    }
    // Room for a few more: the system looks at the providers again on every
    // call, so a camera may have appeared since the size was given.
    std::vector<cmio::CMIOObjectID> ids(size / sizeof(cmio::CMIOObjectID) + 8);
    std::uint32_t used = 0;
    if (cmio::CMIOObjectGetPropertyData(
            object, &where, 0, nullptr,
            static_cast<std::uint32_t>(ids.size() * sizeof(cmio::CMIOObjectID)), &used,
            ids.data()) != platform::kNoErr) {
        return {};
    }
    ids.resize(used / sizeof(cmio::CMIOObjectID));
    return ids;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

const StreamDescription* CameraDescription::firstSourceStream() const {
    const auto it = std::find_if(streams.begin(), streams.end(),
                                 [](const StreamDescription& s) { return s.direction == 0; });
    return it == streams.end() ? nullptr : &*it;
}

const StreamDescription* CameraDescription::firstSinkStream() const {
    const auto it = std::find_if(streams.begin(), streams.end(),
                                 [](const StreamDescription& s) { return s.direction == 1; });
    return it == streams.end() ? nullptr : &*it;
}

std::vector<CameraDescription> CameraDirectory::cameras() {
    std::vector<CameraDescription> cameras;
    for (const cmio::CMIODeviceID device :
         readIDs(cmio::kCMIOObjectSystemObject, cmio::kCMIOHardwarePropertyDevices)) {
        CameraDescription camera;
        camera.id = device;
        auto name = readString(device, cmio::kCMIOObjectPropertyName);
        auto uniqueID = readString(device, cmio::kCMIODevicePropertyDeviceUID);
        if (!name || !uniqueID) {
            continue;
        }
        camera.name = std::move(*name);
        camera.uniqueID = std::move(*uniqueID);
        bool complete = true;
        for (const cmio::CMIOStreamID stream : readIDs(device, cmio::kCMIODevicePropertyStreams)) {
            auto streamName = readString(stream, cmio::kCMIOObjectPropertyName);
            const auto direction = readNumber(stream, cmio::kCMIOStreamPropertyDirection);
            if (!streamName || !direction) {
                complete = false;
                break;
            }
            camera.streams.push_back(StreamDescription{stream, std::move(*streamName), *direction});
        }
        if (complete) {
            cameras.push_back(std::move(camera));
        }
    }
    return cameras;
}

std::optional<CameraDescription> CameraDirectory::find(
    const std::vector<CameraDescription>& cameras, std::string_view query) {
    for (const CameraDescription& camera : cameras) {
        if (equalsIgnoringCase(camera.uniqueID, query)) {
            return camera;
        }
    }
    for (const CameraDescription& camera : cameras) {
        if (camera.name == query) {
            return camera;
        }
    }
    return std::nullopt;
}

bool CameraDirectory::isAlive(cmio::CMIODeviceID device) {
    return readNumber(device, cmio::kCMIODevicePropertyDeviceIsAlive).value_or(0) != 0;
}

bool CameraDirectory::isListed(cmio::CMIODeviceID device) {
    const auto devices = readIDs(cmio::kCMIOObjectSystemObject, cmio::kCMIOHardwarePropertyDevices);
    return std::find(devices.begin(), devices.end(), device) != devices.end();
}

std::optional<platform::media::CMTime> CameraDirectory::frameDuration(cmio::CMIOStreamID stream) {
    const auto where = address(cmio::kCMIOStreamPropertyFrameDuration);
    platform::media::CMTime duration;
    std::uint32_t used = 0;
    if (cmio::CMIOObjectGetPropertyData(stream, &where, 0, nullptr, sizeof duration, &used,
                                        &duration) != platform::kNoErr ||
        used != sizeof duration || !platform::media::CMTimeIsValid(duration) ||
        duration.value <= 0) {
        return std::nullopt;
    }
    return duration;
}

}  // namespace orvik::tools
