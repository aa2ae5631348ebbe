/*
 * Backs the sink stream a feeder writes into: it offers one format, fixed property values, and
 * start and stop calls that hand the feeder to DeviceSource. authorizedToStartStreamForClient
 * records the client under a mutex, startStream reads it back to begin polling, and stopStream
 * stops polling whatever the client.
 */
#include "camera-extension/sink_stream.h"

#include "camera-extension/device_source.h"

namespace cmio = platform::cmio;
using platform::foundation::Error;

SinkStream::SinkStream(const std::string& localizedName, const platform::foundation::Uuid& streamID,
                       cmio::ExtensionStreamFormatRef format, DeviceSource& device)
    : device_(device), format_(std::move(format)) {
    stream_ = std::make_shared<cmio::ExtensionStream>(localizedName, streamID,
                                                      cmio::StreamDirection::sink,
                                                      cmio::StreamClockType::hostTime, this);
}

cmio::ExtensionClientRef SinkStream::client() const {
    // The mutex pairs this read with the write in authorizedToStartStreamForClient.
    std::lock_guard lock(clientMutex_);
    return client_;
}

std::vector<cmio::ExtensionStreamFormatRef> SinkStream::formats() {
    return {format_};
}

cmio::PropertySet SinkStream::availableProperties() {
    return {cmio::kCMIOExtensionPropertyStreamActiveFormatIndex,
            cmio::kCMIOExtensionPropertyStreamFrameDuration,
            cmio::kCMIOExtensionPropertyStreamSinkBufferQueueSize,
            cmio::kCMIOExtensionPropertyStreamSinkBuffersRequiredForStartup,
            cmio::kCMIOExtensionPropertyStreamSinkBufferUnderrunCount,
            cmio::kCMIOExtensionPropertyStreamSinkEndOfData};
}

std::optional<cmio::ExtensionStreamProperties> SinkStream::streamPropertiesForProperties(
    const cmio::PropertySet& properties, Error*) {
    // Underrun count and end-of-data are advertised but never carry a value.
    auto answer = cmio::ExtensionStreamProperties::initWithDictionary({});
    if (properties.count(cmio::kCMIOExtensionPropertyStreamActiveFormatIndex) != 0) {
        answer.setActiveFormatIndex(0);
    }
    if (properties.count(cmio::kCMIOExtensionPropertyStreamFrameDuration) != 0) {
        answer.setFrameDuration(platform::media::CMTimeMake(1, 30));
    }
    // The feeder is told to keep one buffer queued and that one buffer is enough to start.
    if (properties.count(cmio::kCMIOExtensionPropertyStreamSinkBufferQueueSize) != 0) {
        answer.setSinkBufferQueueSize(1);
    }
    if (properties.count(cmio::kCMIOExtensionPropertyStreamSinkBuffersRequiredForStartup) != 0) {
        answer.setSinkBuffersRequiredForStartup(1);
    }
    return answer;
}

bool SinkStream::setStreamProperties(const cmio::ExtensionStreamProperties&, Error*) {
    return true;
}

// Each authorization overwrites the stored client, so startStream uses the most recently
// authorized one.
bool SinkStream::authorizedToStartStreamForClient(const cmio::ExtensionClientRef& client) {
    std::lock_guard lock(clientMutex_);
    client_ = client;
    return true;
}

bool SinkStream::startStream(Error*) {
    // With no client recorded, the start still reports success, but no polling begins.
    if (auto feeder = client()) {
        device_.startSink(std::move(feeder));
    }
    return true;
}

bool SinkStream::stopStream(Error*) {
    device_.stopSink();
    return true;
}
