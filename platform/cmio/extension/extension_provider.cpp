/*
 * Holds the provider's source, client queue and ordered device list; addDevice() checks a new
 * device against all existing ones under the mutex, and devices() hands back a copy.
 */
#include "platform/cmio/extension/extension_provider.h"

namespace platform::cmio {

ExtensionProvider::ExtensionProvider(ExtensionProviderSource* source,
                                     dispatch::QueueRef clientQueue)
    : source_(source), clientQueue_(std::move(clientQueue)) {}

bool ExtensionProvider::addDevice(const ExtensionDeviceRef& device, foundation::Error* error) {
    // Sets the error only when one was passed; always returns false.
    auto fail = [error](std::string text) {
        if (error != nullptr) {
            *error = foundation::Error{"CMIOExtensionErrorDomain", status::kInvalidArgument,
                                       std::move(text)};
        }
        return false;
    };
    if (!device) {
        return fail("no device was given");
    }
    std::lock_guard lock(mutex_);
    for (const auto& existing : devices_) {
        // Unlike a stream, a device re-added and a different device with a taken identifier get
        // the same message, naming the identifier.
        if (existing == device || existing->deviceID() == device->deviceID()) {
            return fail("the provider has the device " + device->deviceID().uuidString() +
                        " already");
        }
    }
    devices_.push_back(device);
    return true;
}

std::vector<ExtensionDeviceRef> ExtensionProvider::devices() const {
    std::lock_guard lock(mutex_);
    return devices_;
}

}  // namespace platform::cmio
