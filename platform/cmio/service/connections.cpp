/*
 * Lock-taking accessors on the shared connection state. Each one copies what it returns under the
 * service lock, so the caller gets a snapshot it can use after the lock is released.
 */
#include "platform/cmio/service/connections.h"

#include "platform/cmio/service/service_connection.h"

namespace platform::cmio {

Connections::Statistics Connections::statistics() const {
    std::lock_guard lock(mutex_);
    return statistics_;
}

std::size_t Connections::size() const {
    std::lock_guard lock(mutex_);
    return map_.size();
}

std::vector<std::shared_ptr<ServiceConnection>> Connections::all() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<ServiceConnection>> all;
    all.reserve(map_.size());
    for (const auto& [id, connection] : map_) {
        all.push_back(connection);
    }
    return all;
}

void Connections::countDropped() {
    std::lock_guard lock(mutex_);
    statistics_.clientsDropped += 1;
}

}  // namespace platform::cmio
