#include "platform/cmio/client/hardware_system.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "platform/cmio/client/providers_watch.h"
#include "platform/cmio/wire/camera_claims.h"
#include "platform/cmio/wire/runtime_dir.h"

namespace platform::cmio {

namespace {

std::set<std::string> listProviderSockets() {
    std::set<std::string> paths;
    for (std::string& path : wire::listProviderSockets()) {
        // A room's socket is tried only when the manager granted the room
        // every camera it claims (camera_claims.h): a stand-in that claims
        // another camera's id or name is never connected to.
        if (const auto room = wire::roomOfSocket(path); room && !wire::roomClaimsGranted(*room)) {
            continue;
        }
        paths.insert(std::move(path));
    }
    return paths;
}

// A room's provider may publish only what was granted to its room.
bool servesOnlyGranted(const std::string& socketPath, const ProviderConnection& connection) {
    const auto room = wire::roomOfSocket(socketPath);
    if (!room) {
        return true;  // started by hand, outside any sandbox: the user's own
    }
    for (const auto& device : connection.devices()) {
        if (!wire::deviceGrantedToRoom(*room, device.uniqueIdentifier, device.name)) {
            return false;
        }
    }
    return true;
}

}  // namespace

HardwareSystem& HardwareSystem::instance() {
    // Never destroyed: connections and their release callbacks may run until
    // the very end of the process.
    static HardwareSystem* system = new HardwareSystem;
    return *system;
}

HardwareSystem::HardwareSystem() : loop_("cmio-client") {}

std::vector<CMIODeviceID> HardwareSystem::refreshDevices() {
    std::lock_guard refresh(refreshMutex_);
    const std::set<std::string> present = listProviderSockets();

    std::vector<std::shared_ptr<ProviderConnection>> ended;
    std::set<std::string> known;
    {
        std::lock_guard lock(mutex_);
        for (auto it = providers_.begin(); it != providers_.end();) {
            if (!it->second.connection->isAlive() || present.count(it->first) == 0) {
                // Its objects stay known, as ended: their devices read as not alive.
                for (CMIODeviceID id : it->second.devices) {
                    deviceOrder_.erase(std::remove(deviceOrder_.begin(), deviceOrder_.end(), id),
                                       deviceOrder_.end());
                }
                recordEnd(it->first, *it->second.connection);
                ended.push_back(it->second.connection);
                it = providers_.erase(it);
            } else {
                known.insert(it->first);
                ++it;
            }
        }
    }
    for (auto& connection : ended) {
        connection->close();
    }

    for (const std::string& path : present) {
        if (known.count(path) != 0) {
            continue;
        }
        ProviderConnection::Farewell refusal;
        auto connection = ProviderConnection::open(
            path, loop_, [this](const std::string& gone) { forget(gone); }, &refusal);
        if (!connection) {
            // A stale socket or a provider that does not answer; or one that
            // refused us, and said why.
            if (refusal.status != kNoErr && !refusal.reason.empty()) {
                std::lock_guard lock(mutex_);
                recordEnd(CMIOConnectionEnd{path, {}, refusal.status, refusal.reason});
            }
            continue;
        }
        if (!connection->isAlive()) {
            continue;  // ended while we were reading its devices
        }
        if (!servesOnlyGranted(path, *connection)) {
            connection->close();
            continue;
        }
        std::lock_guard lock(mutex_);
        Provider provider;
        provider.connection = connection;
        const auto& devices = connection->devices();
        for (std::size_t d = 0; d < devices.size(); ++d) {
            const CMIODeviceID deviceID = nextObjectID_++;
            objects_[deviceID] = Object{Object::Kind::device, connection, d, 0, deviceID};
            provider.devices.push_back(deviceID);
            provider.objects.push_back(deviceID);
            deviceOrder_.push_back(deviceID);
            for (std::size_t s = 0; s < devices[d].streams.size(); ++s) {
                const CMIOStreamID streamID = nextObjectID_++;
                objects_[streamID] = Object{Object::Kind::stream, connection, d, s, deviceID};
                provider.objects.push_back(streamID);
            }
        }
        providers_[path] = std::move(provider);
    }
    std::lock_guard lock(mutex_);
    return deviceOrder_;
}

void HardwareSystem::forget(const std::string& socketPath) {
    std::shared_ptr<ProviderConnection> ended;  // released after the lock
    {
        std::lock_guard lock(mutex_);
        const auto it = providers_.find(socketPath);
        if (it == providers_.end()) {
            return;
        }
        // Its objects stay known, as ended: their devices read as not alive.
        for (CMIODeviceID id : it->second.devices) {
            deviceOrder_.erase(std::remove(deviceOrder_.begin(), deviceOrder_.end(), id),
                               deviceOrder_.end());
        }
        recordEnd(socketPath, *it->second.connection);
        ended = std::move(it->second.connection);
        providers_.erase(it);
    }
    ProvidersWatch::providerConnectionEnded();
}

void HardwareSystem::recordEnd(const std::string& socketPath,
                               const ProviderConnection& connection) {
    const auto said = connection.goodbye();
    if (!said) {
        return;
    }
    CMIOConnectionEnd end{socketPath, {}, said->status, said->reason};
    for (const auto& device : connection.devices()) {
        end.deviceUIDs.push_back(device.uniqueIdentifier);
    }
    recordEnd(std::move(end));
}

void HardwareSystem::recordEnd(CMIOConnectionEnd end) {
    constexpr std::size_t kKept = 16;
    ends_.push_back(std::move(end));
    while (ends_.size() > kKept) {
        ends_.pop_front();
    }
}

std::vector<CMIOConnectionEnd> HardwareSystem::connectionEnds() const {
    std::lock_guard lock(mutex_);
    return {ends_.begin(), ends_.end()};
}

std::optional<HardwareSystem::Object> HardwareSystem::object(CMIOObjectID id) const {
    std::lock_guard lock(mutex_);
    const auto it = objects_.find(id);
    if (it == objects_.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::vector<CMIOStreamID> HardwareSystem::streamsOf(CMIODeviceID device) const {
    std::lock_guard lock(mutex_);
    std::vector<CMIOStreamID> streams;
    for (const auto& [id, object] : objects_) {
        if (object.kind == Object::Kind::stream && object.device == device) {
            streams.push_back(id);  // ids were given in the provider's order
        }
    }
    return streams;
}

}  // namespace platform::cmio
