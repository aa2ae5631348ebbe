#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/cmio/client/hardware.h"
#include "platform/pipewire/camera_node_publisher.h"

namespace platform::gate {

// One running camera, seen as a capture client through the camera service,
// whose source streams are published as PipeWire camera nodes
// (CameraNodePublisher: the same nodes, modes and rules wherever they are
// published). While a PipeWire consumer streams from a node, the camera's
// stream runs for this process like for any capture client; otherwise it is
// stopped, and the camera pays nothing.
//
// Frames: the client library maps the camera's sealed buffers read-only and
// hands them over without copying; the node writes each into a PipeWire
// buffer (the one copy). They go from the library's thread to the node at
// once (sendFrame never waits), so neither a slow consumer nor PipeWire can
// make this client hold the camera's buffers.
//
// Thread rules: open() and the destructor on one thread (the gate's loop);
// the node's start and stop run on the publisher's queue, frames on the
// client library's thread.
class GateCamera {
public:
    // The camera's nodes, published once PipeWire is reachable; nullptr when
    // it has no source stream the nodes can carry or PipeWire cannot be
    // loaded (logged). `takenNodeNames` are names other cameras published
    // already: a stream that would take one is left out (logged), so one
    // camera cannot take another's node.
    static std::unique_ptr<GateCamera> open(cmio::CMIODeviceID device,
                                            const std::vector<std::string>& takenNodeNames);
    ~GateCamera();
    GateCamera(const GateCamera&) = delete;
    GateCamera& operator=(const GateCamera&) = delete;

    const std::string& name() const { return name_; }
    const std::vector<std::string>& nodeNames() const { return nodeNames_; }

private:
    GateCamera() = default;

    std::string name_;
    std::vector<std::string> nodeNames_;
    std::vector<std::uint64_t> routes_;  // FrameRoutes tokens, one per node
    std::unique_ptr<pipewire::CameraNodePublisher> publisher_;
};

}  // namespace platform::gate
