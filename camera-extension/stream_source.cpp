/*
 * StreamSource offers the platform's camera extension one fixed format and answers property
 * queries with constant values. It accepts every client and every property change, and passes each
 * start and stop to the owning DeviceSource. The constructor builds the ExtensionStream with this
 * object as its source, so the platform's stream callbacks land on the overrides below.
 */
#include "camera-extension/stream_source.h"

#include "camera-extension/device_source.h"

namespace cmio = platform::cmio;
using platform::foundation::Error;

StreamSource::StreamSource(const std::string& localizedName,
                           const platform::foundation::Uuid& streamID,
                           cmio::ExtensionStreamFormatRef format, DeviceSource& device)
    : device_(device), format_(std::move(format)) {
    // The source direction and the host-time clock are fixed here for the stream's whole life.
    stream_ = std::make_shared<cmio::ExtensionStream>(localizedName, streamID,
                                                      cmio::StreamDirection::source,
                                                      cmio::StreamClockType::hostTime, this);
}

std::vector<cmio::ExtensionStreamFormatRef> StreamSource::formats() {
    return {format_};
}

cmio::PropertySet StreamSource::availableProperties() {
    return {cmio::kCMIOExtensionPropertyStreamActiveFormatIndex,
            cmio::kCMIOExtensionPropertyStreamFrameDuration};
}

std::optional<cmio::ExtensionStreamProperties> StreamSource::streamPropertiesForProperties(
    const cmio::PropertySet& properties, Error*) {
    auto answer = cmio::ExtensionStreamProperties::initWithDictionary({});
    // Only the keys asked for are filled in. The index is 0 because formats() lists only format_.
    if (properties.count(cmio::kCMIOExtensionPropertyStreamActiveFormatIndex) != 0) {
        answer.setActiveFormatIndex(0);
    }
    if (properties.count(cmio::kCMIOExtensionPropertyStreamFrameDuration) != 0) {
        // A constant 1/30 s, that is 30 frames per second.
        answer.setFrameDuration(platform::media::CMTimeMake(1, 30));
    }
    return answer;
}

// Any requested properties are ignored and success is reported, so a client's change has no
// effect.
bool StreamSource::setStreamProperties(const cmio::ExtensionStreamProperties&, Error*) {
    return true;
}

bool StreamSource::authorizedToStartStreamForClient(const cmio::ExtensionClientRef&) {
    return true;
}

bool StreamSource::startStream(Error*) {
    device_.startSource();
    return true;
}

bool StreamSource::stopStream(Error*) {
    device_.stopSource();
    return true;
}
