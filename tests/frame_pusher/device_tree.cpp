/*
 * Reads the camera service's object tree through the client property calls. objectList and
 * stringProperty wrap the property queries, each addressing a global-scope, main-element property.
 * listDevices turns the system object's device list into summaries, and streamNamed searches a
 * device's streams by name. waitForDevices calls listDevices repeatedly, using inotify on the
 * providers folder to wake early between looks.
 */
#include "tests/frame_pusher/device_tree.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>

#include "platform/cmio/wire/runtime_dir.h"
#include "platform/media/unique_fd.h"

namespace cmio = platform::cmio;

namespace orvik::test {

namespace {

cmio::CMIOObjectPropertyAddress globalAddress(cmio::CMIOObjectPropertySelector selector) {
    return {selector, cmio::kCMIOObjectPropertyScopeGlobal, cmio::kCMIOObjectPropertyElementMain};
}

}  // namespace

std::vector<cmio::CMIOObjectID> objectList(cmio::CMIOObjectID object,
                                           cmio::CMIOObjectPropertySelector selector) {
    const cmio::CMIOObjectPropertyAddress address = globalAddress(selector);
    std::uint32_t size = 0;
    // The size query comes first so the buffer can be sized. A failure at either step yields an
    // empty list, which callers cannot tell apart from having no objects.
    if (cmio::CMIOObjectGetPropertyDataSize(object, &address, 0, nullptr, &size) !=
        platform::kNoErr) {
        return {};
    }
    // Integer division drops any trailing bytes that do not fill a whole ID.
    std::vector<cmio::CMIOObjectID> ids(size / sizeof(cmio::CMIOObjectID));
    std::uint32_t used = 0;
    if (cmio::CMIOObjectGetPropertyData(object, &address, 0, nullptr,
                                        static_cast<std::uint32_t>(ids.size() * sizeof ids[0]),
                                        &used, ids.data()) != platform::kNoErr) {
        return {};
    }
    // The list may have shrunk between the two calls.
    ids.resize(used / sizeof(cmio::CMIOObjectID));
    return ids;
}

std::optional<std::string> stringProperty(cmio::CMIOObjectID object,
                                          cmio::CMIOObjectPropertySelector selector) {
    const cmio::CMIOObjectPropertyAddress address = globalAddress(selector);
    cmio::CFStringRef value = nullptr;
    std::uint32_t used = 0;
    // The property is read as a single CFStringRef. A null value is treated the same as a failed
    // call.
    if (cmio::CMIOObjectGetPropertyData(object, &address, 0, nullptr, sizeof value, &used,
                                        &value) != platform::kNoErr ||
        value == nullptr) {
        return std::nullopt;
    }
    return cmio::CFStringGetText(value);
}

std::vector<DeviceSummary> listDevices() {
    std::vector<DeviceSummary> devices;
    for (cmio::CMIODeviceID id :
         objectList(cmio::kCMIOObjectSystemObject, cmio::kCMIOHardwarePropertyDevices)) {
        // A name or UID that cannot be read becomes an empty string, so such a device never
        // matches a real UID by comparison.
        devices.push_back(
            DeviceSummary{id, stringProperty(id, cmio::kCMIOObjectPropertyName).value_or(""),
                          stringProperty(id, cmio::kCMIODevicePropertyDeviceUID).value_or("")});
    }
    return devices;
}

std::optional<std::vector<DeviceSummary>> waitForDevices(
    const std::function<bool(const std::vector<DeviceSummary>&)>& ready,
    std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + timeout;
    // The folder must exist to be watched; the providers create it the same way.
    cmio::wire::ensureProvidersDirectory();
    // The descriptor is non-blocking so the drain loop below stops once no events remain. If
    // inotify cannot be set up, the loop falls back to plain sleeps of at most 50 ms.
    platform::UniqueFD watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (watch) {
        ::inotify_add_watch(watch.get(), cmio::wire::providersDirectory().c_str(),
                            IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_ATTRIB);
    }
    // `ready` is checked before the deadline, so even a zero timeout still gets one look at the
    // devices.
    for (;;) {
        std::vector<DeviceSummary> devices = listDevices();
        if (ready(devices)) {
            return devices;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        // The wait is capped at 50 ms even when no change event arrives. For example, with 120 ms
        // left it waits 50 ms, then looks again.
        const int wait = static_cast<int>(std::min<long long>(left.count(), 50));
        if (watch) {
            pollfd changed{watch.get(), POLLIN, 0};
            if (::poll(&changed, 1, wait) > 0) {
                char events[4096];
                // All pending events are read and discarded so the next poll blocks until a new
                // change. What changed does not matter, because any change only triggers a fresh
                // listing.
                while (::read(watch.get(), events, sizeof events) > 0) {
                }
            }
        } else {
            ::poll(nullptr, 0, wait);
        }
    }
}

std::optional<cmio::CMIOStreamID> streamNamed(cmio::CMIODeviceID device, const std::string& name) {
    for (cmio::CMIOStreamID stream : objectList(device, cmio::kCMIODevicePropertyStreams)) {
        // A stream whose name cannot be read gives nullopt, which never compares equal to `name`.
        // The first match in the device's stream order wins.
        if (stringProperty(stream, cmio::kCMIOObjectPropertyName) == name) {
            return stream;
        }
    }
    return std::nullopt;
}

}  // namespace orvik::test
