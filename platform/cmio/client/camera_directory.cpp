/*
 * Builds a snapshot of the cameras the hardware interface reports and finds one of them by unique
 * id or by name. cameras() asks the system object for its device ids, then reads each device's
 * name and unique id and each of its streams' name and direction through readIDs, readString and
 * readNumber. Any device with a failed read is dropped. The Camera helpers and find() then search
 * only these copied values, in order, without calling the hardware interface again.
 */
#include "platform/cmio/client/camera_directory.h"

#include <algorithm>

#include "platform/cmio/client/object_properties.h"

namespace platform::cmio {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    // Only 'A' to 'Z' are folded, so any other byte, including each byte of a multi-byte UTF-8
    // character, must match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // The size check comes first because the three-iterator std::equal assumes b is at least as
    // long as a.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

template <typename Predicate>
const CameraStream* firstWhere(const std::vector<CameraStream>& streams, Predicate matches) {
    const auto it = std::find_if(streams.begin(), streams.end(), matches);
    // The pointer points into the vector, so it is valid only while that vector lives and is not
    // resized.
    return it == streams.end() ? nullptr : &*it;
}

}  // namespace

const CameraStream* Camera::firstSourceStream() const {
    return firstWhere(streams, [](const CameraStream& s) { return s.direction == 0; });
}

const CameraStream* Camera::firstSinkStream() const {
    return firstWhere(streams, [](const CameraStream& s) { return s.direction == 1; });
}

const CameraStream* Camera::streamNamed(std::string_view streamName) const {
    return firstWhere(streams,
                      [streamName](const CameraStream& s) { return s.name == streamName; });
}

std::vector<Camera> CameraDirectory::cameras() {
    std::vector<Camera> cameras;
    for (const CMIODeviceID device :
         readIDs(kCMIOObjectSystemObject, kCMIOHardwarePropertyDevices)) {
        Camera camera;
        camera.id = device;
        auto name = readString(device, kCMIOObjectPropertyName);
        auto uniqueID = readString(device, kCMIODevicePropertyDeviceUID);
        // Both device strings are read before any stream, so a device that fails here costs no
        // stream reads.
        if (!name || !uniqueID) {
            continue;
        }
        camera.name = std::move(*name);
        camera.uniqueID = std::move(*uniqueID);
        bool complete = true;
        for (const CMIOStreamID stream : readIDs(device, kCMIODevicePropertyStreams)) {
            auto streamName = readString(stream, kCMIOObjectPropertyName);
            const auto direction = readNumber(stream, kCMIOStreamPropertyDirection);
            if (!streamName || !direction) {
                // One unreadable stream drops the whole camera rather than listing it with some of
                // its streams missing.
                complete = false;
                break;
            }
            camera.streams.push_back(CameraStream{stream, std::move(*streamName), *direction});
        }
        if (complete) {
            cameras.push_back(std::move(camera));
        }
    }
    return cameras;
}

std::optional<Camera> CameraDirectory::find(const std::vector<Camera>& cameras,
                                            std::string_view query) {
    for (const Camera& camera : cameras) {
        // Every camera is checked by unique id before any is checked by name, so a later camera
        // whose id equals "CAM-1" beats an earlier one named "cam-1".
        if (equalsIgnoringCase(camera.uniqueID, query)) {
            return camera;
        }
    }
    for (const Camera& camera : cameras) {
        if (camera.name == query) {
            return camera;
        }
    }
    return std::nullopt;
}

}  // namespace platform::cmio
