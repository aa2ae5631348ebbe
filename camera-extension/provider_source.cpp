/*
 * Builds the provider with this object as its source, then creates the one camera device and adds
 * it, ending the process if adding fails. Every client connection is accepted and disconnection
 * does nothing. The only property answered is the manufacturer, and setProviderProperties accepts
 * changes without storing them.
 */
#include "camera-extension/provider_source.h"

#include "camera-extension/device_source.h"
#include "camera-extension/extension_logger.h"
#include "shared/orvik_config.h"

namespace cmio = platform::cmio;
using platform::foundation::Error;

ProviderSource::ProviderSource(platform::dispatch::QueueRef clientQueue) {
    // The provider must exist before the device can be added to it; clientQueue is passed straight
    // through.
    provider_ = std::make_shared<cmio::ExtensionProvider>(this, std::move(clientQueue));
    deviceSource_ = std::make_shared<DeviceSource>(std::string(OrvikConfig::deviceName));
    Error error;
    // A device that cannot be added leaves nothing to serve, so the failure is fatal.
    if (!provider_->addDevice(deviceSource_->device(), &error)) {
        fatalError("Failed to add device: " + error.localizedDescription);
    }
}

ProviderSource::~ProviderSource() = default;

bool ProviderSource::connectClient(const cmio::ExtensionClientRef&, Error*) {
    return true;
}

void ProviderSource::disconnectClient(const cmio::ExtensionClientRef&) {}

cmio::PropertySet ProviderSource::availableProperties() {
    return {cmio::kCMIOExtensionPropertyProviderManufacturer};
}

std::optional<cmio::ExtensionProviderProperties> ProviderSource::providerPropertiesForProperties(
    const cmio::PropertySet& properties, Error*) {
    auto answer = cmio::ExtensionProviderProperties::initWithDictionary({});
    if (properties.count(cmio::kCMIOExtensionPropertyProviderManufacturer) != 0) {
        answer.setManufacturer(std::string(OrvikConfig::providerManufacturer));
    }
    return answer;
}

bool ProviderSource::setProviderProperties(const cmio::ExtensionProviderProperties&, Error*) {
    return true;
}
