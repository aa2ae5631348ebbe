#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/cmio/extension/extension_properties.h"
#include "platform/cmio/extension/extension_stream.h"
#include "platform/foundation/error.h"
#include "platform/foundation/uuid.h"

namespace platform::cmio {

// What the extension implements for its device; called on platform threads.
class ExtensionDeviceSource {
public:
    virtual ~ExtensionDeviceSource() = default;
    virtual PropertySet availableProperties() = 0;
    virtual std::optional<ExtensionDeviceProperties> devicePropertiesForProperties(
        const PropertySet& properties, foundation::Error* error) = 0;
    virtual bool setDeviceProperties(const ExtensionDeviceProperties& properties,
                                     foundation::Error* error) = 0;
};

// A published camera. Streams keep the order in which they were added.
// The source is not owned and must outlive the device.
//
// Thread rules: callable from any thread.
class ExtensionDevice {
public:
    ExtensionDevice(std::string localizedName, foundation::Uuid deviceID,
                    std::optional<std::string> legacyDeviceID, ExtensionDeviceSource* source);

    const std::string& localizedName() const { return localizedName_; }
    const foundation::Uuid& deviceID() const { return deviceID_; }
    const std::optional<std::string>& legacyDeviceID() const { return legacyDeviceID_; }
    ExtensionDeviceSource* source() const { return source_; }

    // Refuses a missing stream, one already added, or one whose identifier
    // another stream of this device has; the error says which.
    bool addStream(const ExtensionStreamRef& stream, foundation::Error* error);
    std::vector<ExtensionStreamRef> streams() const;

    // The device's unique identifier as clients see it: the legacy identifier
    // when one was given, else the canonical text of deviceID.
    std::string uniqueIdentifier() const;

private:
    const std::string localizedName_;
    const foundation::Uuid deviceID_;
    const std::optional<std::string> legacyDeviceID_;
    ExtensionDeviceSource* const source_;
    mutable std::mutex mutex_;
    std::vector<ExtensionStreamRef> streams_;
};
using ExtensionDeviceRef = std::shared_ptr<ExtensionDevice>;

}  // namespace platform::cmio
