#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/cmio/extension/extension_stream.h"

// A generic stream of the test provider: one 1920x1080 '420v' format at
// 30 fps, properties answered from its description. It never sends frames
// and, as a sink, never consumes any, so a feeder's queue fills up and stays
// full. Starts and stops are written to the EventLog (or refused, when told).
//
// Thread rules: called by the camera service on its IO thread; every field is
// immutable after construction.
class TestStreamSource : public platform::cmio::ExtensionStreamSource {
public:
    struct Behaviour {
        bool refuseStart = false;
        // Sink buffer queue size to report; none leaves the property unanswered.
        std::optional<std::int64_t> sinkQueueSize;
    };

    TestStreamSource(std::string name, const platform::foundation::Uuid& streamID,
                     platform::cmio::StreamDirection direction, std::string deviceUid,
                     std::string deviceName, Behaviour behaviour);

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
    const std::string deviceUid_;
    const std::string deviceName_;
    const Behaviour behaviour_;
    platform::cmio::ExtensionStreamFormatRef format_;
    platform::cmio::ExtensionStreamRef stream_;
};
