#pragma once

#include <memory>

#include "platform/media/status.h"

namespace platform::cmio {

struct ServiceConnection;

// Ends a client's connection, for the parts of the camera service that find
// a reason to: the service does it, on its IO thread, in one place (the
// connection leaves the map, its streams stop, its queues go).
//
// Thread rules: callable from any thread.
class ConnectionCloser {
public:
    virtual ~ConnectionCloser() = default;

    // With `tell` (a status), the peer first gets a goodbye with it and `reason`.
    virtual void disconnect(const std::shared_ptr<ServiceConnection>& connection,
                            const char* reason, OSStatus tell = kNoErr) = 0;
    // Counts a client dropped for a fault of its own, and disconnects it.
    virtual void drop(const std::shared_ptr<ServiceConnection>& connection, const char* reason) = 0;
};

}  // namespace platform::cmio
