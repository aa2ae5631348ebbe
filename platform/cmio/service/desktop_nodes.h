#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/cmio/extension/extension_provider.h"
#include "platform/cmio/extension/extension_stream.h"
#include "platform/media/sample_buffer.h"
#include "platform/pipewire/camera_node_publisher.h"

namespace platform::cmio {

// The provider's source streams as PipeWire camera nodes (platform/pipewire):
// while PipeWire consumers stream from a node, the node is one client of its
// source stream, started and stopped like any other (authorization, start,
// stop); the frames the stream sends reach it through sendSampleBuffer.
//
// Thread rules: callable from any thread.
class DesktopNodes {
public:
    // Empty when the provider has no source stream in a format the nodes can
    // carry, or PipeWire cannot be loaded (logged): the service runs without.
    static std::unique_ptr<DesktopNodes> publish(const ExtensionProviderRef& provider,
                                                 std::uint64_t clientID);

    // Publishes the nodes (connecting to PipeWire in the background). Once.
    void start();
    void sendSampleBuffer(const ExtensionStream& stream, const media::CMSampleBufferRef& sample);

private:
    std::vector<const ExtensionStream*> streams_;  // node index -> stream
    std::unique_ptr<pipewire::CameraNodePublisher> publisher_;
};

}  // namespace platform::cmio
