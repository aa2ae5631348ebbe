#include "tools/common/camera_directory.h"

#include "tools/common/cmio_properties.h"

#include <algorithm>

namespace orvik::tools {

namespace cmio = platform::cmio;

namespace {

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
    const auto duration = readTime(stream, cmio::kCMIOStreamPropertyFrameDuration);
    if (!duration || !platform::media::CMTimeIsValid(*duration) || duration->value <= 0) {
        return std::nullopt;
    }
    return duration;
}

std::optional<cmio::CMIOConnectionEnd> CameraDirectory::lastEndOf(std::string_view uniqueID) {
    // Listing settles a connection whose end the library has not counted yet.
    readIDs(cmio::kCMIOObjectSystemObject, cmio::kCMIOHardwarePropertyDevices);
    const std::vector<cmio::CMIOConnectionEnd> ends = cmio::CMIOHardwareCopyConnectionEnds();
    for (auto it = ends.rbegin(); it != ends.rend(); ++it) {
        if (std::find(it->deviceUIDs.begin(), it->deviceUIDs.end(), uniqueID) !=
            it->deviceUIDs.end()) {
            return *it;
        }
    }
    return std::nullopt;
}

std::vector<cmio::CMIOConnectionEnd> CameraDirectory::refusals() {
    std::vector<cmio::CMIOConnectionEnd> found;
    for (cmio::CMIOConnectionEnd& end : cmio::CMIOHardwareCopyConnectionEnds()) {
        if (end.deviceUIDs.empty()) {
            found.push_back(std::move(end));
        }
    }
    return found;
}

}  // namespace orvik::tools
