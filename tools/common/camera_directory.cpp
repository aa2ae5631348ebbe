/*
 * Answers questions about cameras from hardware properties and the library's record of connection
 * ends: whether a device is alive or still listed, what frame duration a stream reports, and why
 * connections ended. A failed property read counts as not alive, not listed or no duration.
 */
#include "tools/common/camera_directory.h"

#include "tools/common/cmio_properties.h"

#include <algorithm>

namespace orvik::tools {

namespace cmio = platform::cmio;

bool CameraDirectory::isAlive(cmio::CMIODeviceID device) {
    return readNumber(device, cmio::kCMIODevicePropertyDeviceIsAlive).value_or(0) != 0;
}

bool CameraDirectory::isListed(cmio::CMIODeviceID device) {
    const auto devices = readIDs(cmio::kCMIOObjectSystemObject, cmio::kCMIOHardwarePropertyDevices);
    return std::find(devices.begin(), devices.end(), device) != devices.end();
}

std::optional<platform::media::CMTime> CameraDirectory::frameDuration(cmio::CMIOStreamID stream) {
    const auto duration = readTime(stream, cmio::kCMIOStreamPropertyFrameDuration);
    // A zero or negative value gives no rate, so only a valid, positive duration is returned.
    if (!duration || !platform::media::CMTimeIsValid(*duration) || duration->value <= 0) {
        return std::nullopt;
    }
    return duration;
}

std::optional<cmio::CMIOConnectionEnd> CameraDirectory::lastEndOf(std::string_view uniqueID) {
    // Listing settles a connection whose end the library has not counted yet.
    readIDs(cmio::kCMIOObjectSystemObject, cmio::kCMIOHardwarePropertyDevices);
    const std::vector<cmio::CMIOConnectionEnd> ends = cmio::CMIOHardwareCopyConnectionEnds();
    // Walks from the back, so when several ends name this unique id, the last one in the list is
    // returned.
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
    // An end that names no device is one where the service refused this process at hello.
    for (cmio::CMIOConnectionEnd& end : cmio::CMIOHardwareCopyConnectionEnds()) {
        if (end.deviceUIDs.empty()) {
            found.push_back(std::move(end));
        }
    }
    return found;
}

}  // namespace orvik::tools
