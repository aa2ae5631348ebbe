#pragma once

#include <memory>

#include "platform/cmio/extension/extension_provider.h"
#include "platform/dispatch/queue.h"

class DeviceSource;

// The extension as a whole: creates the provider and the one camera device,
// accepts every client and answers the provider's manufacturer.
//
// Thread rules: callbacks run on platform threads and touch no mutable state;
// both fields are set during construction and never change.
class ProviderSource : public platform::cmio::ExtensionProviderSource {
public:
    explicit ProviderSource(platform::dispatch::QueueRef clientQueue);
    ~ProviderSource() override;

    const platform::cmio::ExtensionProviderRef& provider() const { return provider_; }
    const std::shared_ptr<DeviceSource>& deviceSource() const { return deviceSource_; }

    bool connectClient(const platform::cmio::ExtensionClientRef& client,
                       platform::foundation::Error* error) override;
    void disconnectClient(const platform::cmio::ExtensionClientRef& client) override;
    platform::cmio::PropertySet availableProperties() override;
    std::optional<platform::cmio::ExtensionProviderProperties> providerPropertiesForProperties(
        const platform::cmio::PropertySet& properties, platform::foundation::Error* error) override;
    bool setProviderProperties(const platform::cmio::ExtensionProviderProperties& properties,
                               platform::foundation::Error* error) override;

private:
    platform::cmio::ExtensionProviderRef provider_;
    std::shared_ptr<DeviceSource> deviceSource_;
};
