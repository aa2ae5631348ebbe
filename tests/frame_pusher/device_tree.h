#pragma once

// Reading the camera service's object tree from a test, through the public
// client interface only (what a capture client or the pusher would see).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/cmio/client/hardware.h"

namespace orvik::test {

struct DeviceSummary {
    platform::cmio::CMIODeviceID id = 0;
    std::string name;
    std::string uid;
};

std::vector<platform::cmio::CMIOObjectID> objectList(
    platform::cmio::CMIOObjectID object, platform::cmio::CMIOObjectPropertySelector selector);
std::optional<std::string> stringProperty(platform::cmio::CMIOObjectID object,
                                          platform::cmio::CMIOObjectPropertySelector selector);

// The devices of every provider in the runtime folder, in the system's order.
// Each call looks at the folder again.
std::vector<DeviceSummary> listDevices();

// Lists the devices until `ready` holds for them or the deadline passes.
// Between looks it waits for a change in the providers folder (inotify), at
// most a short while, since a socket may be bound a moment before it listens.
std::optional<std::vector<DeviceSummary>> waitForDevices(
    const std::function<bool(const std::vector<DeviceSummary>&)>& ready,
    std::chrono::milliseconds timeout);

// The stream of `device` named `name`.
std::optional<platform::cmio::CMIOStreamID> streamNamed(platform::cmio::CMIODeviceID device,
                                                        const std::string& name);

}  // namespace orvik::test
