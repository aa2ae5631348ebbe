#pragma once

#include <cstddef>

namespace platform::pipewire {

// The camera service's side of a published node: the publisher asks it to
// become one client of the node's source stream while PipeWire consumers
// stream, and to stop being one when the last of them stops. Frames then come
// back through CameraNodePublisher::sendFrame.
//
// Thread rules: called on the publisher's own queue (never on PipeWire's
// thread), one call at a time, starts and stops alternating per node and
// starting with a start; every start gets its stop, at the latest when the
// publisher goes.
class CameraNodeDelegate {
public:
    virtual ~CameraNodeDelegate() = default;
    virtual void cameraNodeStartedStreaming(std::size_t node) = 0;
    virtual void cameraNodeStoppedStreaming(std::size_t node) = 0;
};

}  // namespace platform::pipewire
