#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/cmio/client/hardware.h"
#include "platform/cmio/client/provider_connection.h"
#include "platform/cmio/wire/io_loop.h"

namespace platform::cmio {

// The object tree of the hardware interface: the system object, and the
// devices and streams of every provider this process is connected to.
//
// Thread rules: callable from any thread; one mutex guards the tree, never
// held while waiting for a provider.
class HardwareSystem {
public:
    struct Object {
        enum class Kind { device, stream } kind;
        std::weak_ptr<ProviderConnection> connection;
        std::size_t deviceSlot = 0;  // index into the connection's devices()
        std::size_t streamSlot = 0;  // index into that device's streams (streams only)
        CMIODeviceID device = 0;     // owning device (streams only)
    };

    // Lives for the process.
    static HardwareSystem& instance();

    // Looks at the providers folder: connects to new providers, forgets the
    // ones that ended. Returns the devices in a stable order.
    std::vector<CMIODeviceID> refreshDevices();
    std::optional<Object> object(CMIOObjectID id) const;
    // What providers said when they refused or dropped this process.
    std::vector<CMIOConnectionEnd> connectionEnds() const;
    std::vector<CMIOStreamID> streamsOf(CMIODeviceID device) const;

private:
    HardwareSystem();
    // Drops an ended provider's devices from the device list, and with them the
    // connection and its mappings. Their objects stay known for the life of
    // the process (a few bytes each, identifiers are never reused) so that a
    // device that ended reads as not alive rather than unknown. Callable from
    // the IO loop.
    void forget(const std::string& socketPath);
    // Keeps what a provider said on ending (under mutex_).
    void recordEnd(const std::string& socketPath, const ProviderConnection& connection);
    void recordEnd(CMIOConnectionEnd end);

    wire::IoLoop loop_;
    std::mutex refreshMutex_;  // one refresh at a time
    mutable std::mutex mutex_;
    struct Provider {
        std::shared_ptr<ProviderConnection> connection;
        std::vector<CMIODeviceID> devices;
        std::vector<CMIOObjectID> objects;
    };
    std::map<std::string, Provider> providers_;
    std::map<CMIOObjectID, Object> objects_;
    std::vector<CMIODeviceID> deviceOrder_;
    CMIOObjectID nextObjectID_ = 2;
    std::deque<CMIOConnectionEnd> ends_;
};

}  // namespace platform::cmio
