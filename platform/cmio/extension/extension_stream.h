#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/cmio/extension/extension_client.h"
#include "platform/cmio/extension/extension_properties.h"
#include "platform/cmio/extension/extension_stream_format.h"
#include "platform/cmio/extension/scheduled_output.h"
#include "platform/foundation/error.h"
#include "platform/foundation/uuid.h"
#include "platform/media/sample_buffer.h"

namespace platform::cmio {

enum class StreamDirection : std::int32_t { source = 0, sink = 1 };
enum class StreamClockType : std::int32_t {
    hostTime = 0,
    linkedCoreAudioDeviceUID = 1,
    custom = 2
};

using StreamDiscontinuityFlags = std::uint32_t;
inline constexpr StreamDiscontinuityFlags kCMIOExtensionStreamDiscontinuityFlagNone = 0;

// What the extension implements for each stream. The platform calls these on
// threads of its own choosing.
class ExtensionStreamSource {
public:
    virtual ~ExtensionStreamSource() = default;
    virtual std::vector<ExtensionStreamFormatRef> formats() = 0;
    virtual PropertySet availableProperties() = 0;
    virtual std::optional<ExtensionStreamProperties> streamPropertiesForProperties(
        const PropertySet& properties, foundation::Error* error) = 0;
    virtual bool setStreamProperties(const ExtensionStreamProperties& properties,
                                     foundation::Error* error) = 0;
    virtual bool authorizedToStartStreamForClient(const ExtensionClientRef& client) = 0;
    virtual bool startStream(foundation::Error* error) = 0;
    virtual bool stopStream(foundation::Error* error) = 0;
};

// Completion of a consume request: a buffer or none, its sequence number,
// discontinuity flags, whether more buffers wait, and an error or none.
using ConsumeCompletion =
    std::function<void(media::CMSampleBufferRef sampleBuffer, std::uint64_t sequenceNumber,
                       StreamDiscontinuityFlags discontinuity, bool hasMoreSampleBuffers,
                       std::optional<foundation::Error> error)>;

class ExtensionStream;

// Where a stream's frames go and where its sink frames come from. The camera
// service attaches one to every stream it publishes; tests may attach their own.
// Implementations are callable from any thread and never block for long.
class StreamTransport {
public:
    virtual ~StreamTransport() = default;
    virtual void sendSampleBuffer(const ExtensionStream& stream,
                                  const media::CMSampleBufferRef& sampleBuffer,
                                  StreamDiscontinuityFlags discontinuity,
                                  std::uint64_t hostTimeInNanoseconds) = 0;
    virtual void consumeSampleBuffer(const ExtensionStream& stream,
                                     const ExtensionClientRef& client,
                                     ConsumeCompletion completion) = 0;
    virtual void scheduledOutputChanged(const ExtensionStream& stream,
                                        const ExtensionScheduledOutput& output) = 0;
};

// A published stream. The source is not owned and must outlive the stream
// (the extension's stream-source object owns its stream).
//
// Thread rules: callable from any thread.
class ExtensionStream {
public:
    ExtensionStream(std::string localizedName, foundation::Uuid streamID, StreamDirection direction,
                    StreamClockType clockType, ExtensionStreamSource* source);

    const std::string& localizedName() const { return localizedName_; }
    const foundation::Uuid& streamID() const { return streamID_; }
    StreamDirection direction() const { return direction_; }
    StreamClockType clockType() const { return clockType_; }
    ExtensionStreamSource* source() const { return source_; }

    // Source streams: hand a frame to every client that has the stream started.
    // Without an attached transport the frame goes nowhere.
    void sendSampleBuffer(const media::CMSampleBufferRef& sampleBuffer,
                          StreamDiscontinuityFlags discontinuity,
                          std::uint64_t hostTimeInNanoseconds) const;
    // Sink streams: take the client's next buffer. The completion runs once,
    // on a platform thread: the camera service answers from the buffers the
    // client already sent, on the calling thread, before this returns.
    void consumeSampleBufferFromClient(const ExtensionClientRef& client,
                                       ConsumeCompletion completionHandler) const;
    // Sink streams: tell the feeding client when its buffer went out.
    void notifyScheduledOutputChanged(const ExtensionScheduledOutput& scheduledOutput) const;

    // Platform side. The stream does not own its transport: whoever attaches
    // one keeps it alive (the service lives as long as it serves).
    void setTransport(const std::shared_ptr<StreamTransport>& transport);
    std::shared_ptr<StreamTransport> transport() const;

private:
    const std::string localizedName_;
    const foundation::Uuid streamID_;
    const StreamDirection direction_;
    const StreamClockType clockType_;
    ExtensionStreamSource* const source_;
    mutable std::mutex mutex_;
    std::weak_ptr<StreamTransport> transport_;
};
using ExtensionStreamRef = std::shared_ptr<ExtensionStream>;

}  // namespace platform::cmio
