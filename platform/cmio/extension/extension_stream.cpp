/*
 * Keeps its transport only as a weak reference. Each outgoing call first takes a strong reference
 * under the mutex through transport(), then calls the transport after that lock is released, so
 * the transport never runs under the stream's mutex and stays alive for the length of the call.
 */
#include "platform/cmio/extension/extension_stream.h"

namespace platform::cmio {

ExtensionStream::ExtensionStream(std::string localizedName, foundation::Uuid streamID,
                                 StreamDirection direction, StreamClockType clockType,
                                 ExtensionStreamSource* source)
    : localizedName_(std::move(localizedName)),
      streamID_(streamID),
      direction_(direction),
      clockType_(clockType),
      source_(source) {}

void ExtensionStream::setTransport(const std::shared_ptr<StreamTransport>& transport) {
    std::lock_guard lock(mutex_);
    transport_ = transport;
}

std::shared_ptr<StreamTransport> ExtensionStream::transport() const {
    std::lock_guard lock(mutex_);
    // Yields null once the attached transport has been destroyed, the same as when none was
    // attached.
    return transport_.lock();
}

void ExtensionStream::sendSampleBuffer(const media::CMSampleBufferRef& sampleBuffer,
                                       StreamDiscontinuityFlags discontinuity,
                                       std::uint64_t hostTimeInNanoseconds) const {
    // With no live transport the frame is dropped without any report to the caller.
    if (const auto t = transport()) {
        t->sendSampleBuffer(*this, sampleBuffer, discontinuity, hostTimeInNanoseconds);
    }
}

void ExtensionStream::consumeSampleBufferFromClient(const ExtensionClientRef& client,
                                                    ConsumeCompletion completionHandler) const {
    if (const auto t = transport()) {
        t->consumeSampleBuffer(*this, client, std::move(completionHandler));
        return;
    }
    // Without a transport the completion still runs once, at once on the calling thread, with no
    // buffer, zero sequence and flags, and a not-connected error.
    completionHandler(nullptr, 0, 0, /*hasMoreSampleBuffers=*/false,
                      foundation::Error{"CMIOExtensionErrorDomain", status::kNotConnected,
                                        "the stream is not published"});
}

void ExtensionStream::notifyScheduledOutputChanged(
    const ExtensionScheduledOutput& scheduledOutput) const {
    // With no live transport the notice is dropped.
    if (const auto t = transport()) {
        t->scheduledOutputChanged(*this, scheduledOutput);
    }
}

}  // namespace platform::cmio
