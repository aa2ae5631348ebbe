#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/cmio/extension/extension_client.h"
#include "platform/cmio/extension/extension_device.h"
#include "platform/cmio/extension/extension_properties.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/error.h"

namespace platform::cmio {

// What the extension implements for its provider; called on platform threads
// (or on the client queue given to the provider).
class ExtensionProviderSource {
public:
    virtual ~ExtensionProviderSource() = default;
    virtual bool connectClient(const ExtensionClientRef& client, foundation::Error* error) = 0;
    virtual void disconnectClient(const ExtensionClientRef& client) = 0;
    virtual PropertySet availableProperties() = 0;
    virtual std::optional<ExtensionProviderProperties> providerPropertiesForProperties(
        const PropertySet& properties, foundation::Error* error) = 0;
    virtual bool setProviderProperties(const ExtensionProviderProperties& properties,
                                       foundation::Error* error) = 0;
};

// The extension as a whole. The source is not owned and must outlive the
// provider.
//
// Thread rules: callable from any thread.
class ExtensionProvider {
public:
    ExtensionProvider(ExtensionProviderSource* source, dispatch::QueueRef clientQueue);

    ExtensionProviderSource* source() const { return source_; }
    const dispatch::QueueRef& clientQueue() const { return clientQueue_; }

    // Refuses a missing device, one already added, or a second device with
    // the same identifier.
    bool addDevice(const ExtensionDeviceRef& device, foundation::Error* error);
    std::vector<ExtensionDeviceRef> devices() const;

private:
    ExtensionProviderSource* const source_;
    const dispatch::QueueRef clientQueue_;
    mutable std::mutex mutex_;
    std::vector<ExtensionDeviceRef> devices_;
};
using ExtensionProviderRef = std::shared_ptr<ExtensionProvider>;

}  // namespace platform::cmio
