/*
 * One stream of the test provider: a single fixed format built at construction, properties
 * answered from constants and from the Behaviour, and starts and stops written to the EventLog
 * with the device's uid and name and the stream's own name. With refuseStart every start fails
 * with an error and writes a "refused" event instead. sinkQueueSize adds the sink buffer queue
 * size property to sink streams only. Property writes and start authorisation always succeed.
 */
#include "tests/support/test_provider/test_stream_source.h"

#include <cstdlib>

#include "platform/media/format_description.h"
#include "tests/support/test_provider/event_log.h"

namespace cmio = platform::cmio;
namespace media = platform::media;

namespace {

// 1/30 s, used as both the shortest and longest frame duration of the format and as the reported
// frame duration, so 30 frames per second is the only rate.
constexpr media::CMTime kFrameDuration = media::CMTimeMake(1, 30);

// Called once per stream, so each stream holds its own format object; a failed create aborts the
// provider process.
cmio::ExtensionStreamFormatRef makeFormat() {
    media::CMVideoFormatDescriptionRef description;
    if (media::CMVideoFormatDescriptionCreate(
            media::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 1920, 1080, nullptr,
            &description) != platform::kNoErr) {
        std::abort();  // constants: cannot fail unless the platform is broken
    }
    return std::make_shared<const cmio::ExtensionStreamFormat>(description, kFrameDuration,
                                                               kFrameDuration, std::nullopt);
}

}  // namespace

// format_ is built before stream_ because of the declaration order; the stream takes this object
// as its source.
TestStreamSource::TestStreamSource(std::string name, const platform::foundation::Uuid& streamID,
                                   cmio::StreamDirection direction, std::string deviceUid,
                                   std::string deviceName, Behaviour behaviour)
    : deviceUid_(std::move(deviceUid)),
      deviceName_(std::move(deviceName)),
      behaviour_(behaviour),
      format_(makeFormat()),
      stream_(std::make_shared<cmio::ExtensionStream>(std::move(name), streamID, direction,
                                                      cmio::StreamClockType::hostTime, this)) {}

std::vector<cmio::ExtensionStreamFormatRef> TestStreamSource::formats() {
    return {format_};
}

cmio::PropertySet TestStreamSource::availableProperties() {
    cmio::PropertySet properties{cmio::kCMIOExtensionPropertyStreamActiveFormatIndex,
                                 cmio::kCMIOExtensionPropertyStreamFrameDuration};
    // Advertised only for sink streams with a size configured; source streams never list it.
    if (stream_->direction() == cmio::StreamDirection::sink && behaviour_.sinkQueueSize) {
        properties.insert(cmio::kCMIOExtensionPropertyStreamSinkBufferQueueSize);
    }
    return properties;
}

std::optional<cmio::ExtensionStreamProperties> TestStreamSource::streamPropertiesForProperties(
    const cmio::PropertySet& properties, platform::foundation::Error*) {
    cmio::ExtensionStreamProperties answer;
    // Always 0, the index of the only entry formats() returns.
    if (properties.count(cmio::kCMIOExtensionPropertyStreamActiveFormatIndex) != 0) {
        answer.setActiveFormatIndex(0);
    }
    if (properties.count(cmio::kCMIOExtensionPropertyStreamFrameDuration) != 0) {
        answer.setFrameDuration(kFrameDuration);
    }
    // The same direction and behaviour check as availableProperties, so a stream that does not
    // advertise the queue size never answers it even when asked.
    if (properties.count(cmio::kCMIOExtensionPropertyStreamSinkBufferQueueSize) != 0 &&
        stream_->direction() == cmio::StreamDirection::sink && behaviour_.sinkQueueSize) {
        answer.setSinkBufferQueueSize(*behaviour_.sinkQueueSize);
    }
    return answer;
}

bool TestStreamSource::setStreamProperties(const cmio::ExtensionStreamProperties&,
                                           platform::foundation::Error*) {
    return true;
}

bool TestStreamSource::authorizedToStartStreamForClient(const cmio::ExtensionClientRef&) {
    return true;
}

bool TestStreamSource::startStream(platform::foundation::Error* error) {
    // A refused start logs "refused" rather than "start", and fills the error only when the caller
    // passed one.
    if (behaviour_.refuseStart) {
        EventLog::write({"refused", deviceUid_, deviceName_, stream_->localizedName()});
        if (error != nullptr) {
            *error = platform::foundation::Error{"OrvikTestProvider", 1,
                                                 "this test provider refuses to start streams"};
        }
        return false;
    }
    EventLog::write({"start", deviceUid_, deviceName_, stream_->localizedName()});
    return true;
}

// Logs "stop" and succeeds whether or not a start was logged or refused before.
bool TestStreamSource::stopStream(platform::foundation::Error*) {
    EventLog::write({"stop", deviceUid_, deviceName_, stream_->localizedName()});
    return true;
}
