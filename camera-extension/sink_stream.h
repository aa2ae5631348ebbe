#pragma once

#include <mutex>
#include <string>

#include "platform/cmio/extension/extension_stream.h"
#include "platform/foundation/uuid.h"

class DeviceSource;

// The sink stream that a feeder fills. The client last authorized to start it
// is the one the device polls.
//
// Thread rules: callbacks run on platform threads. `client` is written by the
// authorization and read by the start that follows it, possibly on another
// platform thread, so it sits behind a small mutex.
class SinkStream : public platform::cmio::ExtensionStreamSource {
public:
    SinkStream(const std::string& localizedName, const platform::foundation::Uuid& streamID,
               platform::cmio::ExtensionStreamFormatRef format, DeviceSource& device);

    const platform::cmio::ExtensionStreamRef& stream() const { return stream_; }
    platform::cmio::ExtensionClientRef client() const;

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
    mutable std::mutex clientMutex_;
    platform::cmio::ExtensionClientRef client_;
    const std::int64_t activeFormatIndex_ = 0;
};
