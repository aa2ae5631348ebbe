/*
 * Holds a device's identity and its ordered stream list; addStream() checks a new stream against
 * every existing one under the mutex, and streams() returns a copy so callers iterate without
 * holding the lock.
 */
#include "platform/cmio/extension/extension_device.h"

namespace platform::cmio {

namespace {
constexpr const char* kErrorDomain = "CMIOExtensionErrorDomain";
}

ExtensionDevice::ExtensionDevice(std::string localizedName, foundation::Uuid deviceID,
                                 std::optional<std::string> legacyDeviceID,
                                 ExtensionDeviceSource* source)
    : localizedName_(std::move(localizedName)),
      deviceID_(deviceID),
      legacyDeviceID_(std::move(legacyDeviceID)),
      source_(source) {}

bool ExtensionDevice::addStream(const ExtensionStreamRef& stream, foundation::Error* error) {
    // Fills the error only when the caller passed one, and always yields false, so each refusal is
    // a single return.
    auto fail = [error](std::string text) {
        if (error != nullptr) {
            *error = foundation::Error{kErrorDomain, status::kInvalidArgument, std::move(text)};
        }
        return false;
    };
    if (!stream) {
        return fail("no stream was given");
    }
    std::lock_guard lock(mutex_);
    for (const auto& existing : streams_) {
        // The same object is checked first, so re-adding a stream gets the "added already" text
        // rather than the identifier one.
        if (existing == stream) {
            return fail("the stream \"" + stream->localizedName() + "\" was added already");
        }
        if (existing->streamID() == stream->streamID()) {
            return fail("the device has a stream with the identifier " +
                        stream->streamID().uuidString() + " already");
        }
    }
    streams_.push_back(stream);
    return true;
}

std::vector<ExtensionStreamRef> ExtensionDevice::streams() const {
    std::lock_guard lock(mutex_);
    return streams_;
}

std::string ExtensionDevice::uniqueIdentifier() const {
    // A device given legacy identifier "cam-1" reports "cam-1"; without one it reports deviceID's
    // uuid text.
    return legacyDeviceID_ ? *legacyDeviceID_ : deviceID_.uuidString();
}

}  // namespace platform::cmio
