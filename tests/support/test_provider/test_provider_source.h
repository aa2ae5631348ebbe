#pragma once

#include <memory>

#include "platform/cmio/extension/extension_provider.h"

// The test provider's provider source: lets every client in, logs who comes
// and goes, answers the manufacturer.
//
// Thread rules: called by the camera service on its IO thread; immutable
// after construction.
class TestProviderSource : public platform::cmio::ExtensionProviderSource {
public:
    TestProviderSource();

    const platform::cmio::ExtensionProviderRef& provider() const { return provider_; }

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
};
