#pragma once

#include <string>

#include "platform/cmio/extension/extension_stream.h"
#include "platform/foundation/uuid.h"

class DeviceSource;

// The source stream that capture clients open. Every client is authorized;
// starts and stops are counted by the device.
//
// Thread rules: callbacks run on platform threads; they read only immutable
// fields and hand starts and stops to the device's queue.
class StreamSource : public platform::cmio::ExtensionStreamSource {
public:
    StreamSource(const std::string& localizedName, const platform::foundation::Uuid& streamID,
                 platform::cmio::ExtensionStreamFormatRef format, DeviceSource& device);

    const platform::cmio::ExtensionStreamRef& stream() const { return stream_; }

    std::vector<platform::cmio::ExtensionStreamFormatRef> formats() override;
    platform::cmio::PropertySet availableProperties() override;
    std::optional<platform::cmio::ExtensionStreamProperties> streamPropertiesForProperties(
        const platform::cmio::PropertySet& properties, platform::foundation::Error* error) override;
    bool setStreamProperties(const platform::cmio::ExtensionStreamProperties& properties,
                             platform::foundation::Error* error) override;
    bool authorizedToStartStreamForClient(
        const platform::cmio::ExtensionClientRef& client) override;
    bool startStream(platform::foundation::Error* error) override;
    bool stopStream(platform::foundation::Error* error) override;

private:
    platform::cmio::ExtensionStreamRef stream_;
    DeviceSource& device_;  // owns this object and outlives it
    const platform::cmio::ExtensionStreamFormatRef format_;
    const std::int64_t activeFormatIndex_ = 0;
};
