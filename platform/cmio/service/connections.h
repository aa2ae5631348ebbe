#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace platform::cmio {

struct ServiceConnection;

// The camera service's clients, the lock that guards them and the counts the
// service reports: the state every part of the service shares, handed to
// each part instead of the parts reaching into the service.
//
// Lock order of the camera service, the one place it is written:
//   1. the drain lock (drainMutex()): reading the frame channels and every
//      use of a connection's importer;
//   2. the service's lock (mutex()): the map, the counters, every
//      connection's send state, and the parts' own state that says so;
//   3. a connection's notices lock (ServiceConnection::noticesMutex): a
//      leaf, never held with another connection's.
// A lock is taken only while no later one in this list is held. No lock is
// held while a source object (the extension's provider, device or stream)
// is called.
//
// Thread rules: callable from any thread; map() and counters() only under
// mutex().
class Connections {
public:
    struct Statistics {
        std::uint64_t framesSent = 0;        // frame messages delivered, all clients
        std::uint64_t framesDropped = 0;     // frames a client could not take
        std::uint64_t clientsRefused = 0;    // wrong uid, or too many clients
        std::uint64_t clientsDropped = 0;    // protocol errors, not reading, no hello
        std::uint64_t clientsConnected = 0;  // accepted
        std::uint64_t fdsSent = 0;           // buffer registrations (each one fd)
    };
    using Map = std::map<std::uint64_t, std::shared_ptr<ServiceConnection>>;

    std::mutex& drainMutex() const { return drainMutex_; }
    std::mutex& mutex() const { return mutex_; }

    // Under mutex().
    Map& map() { return map_; }
    Statistics& counters() { return statistics_; }
    // A client id never given before (also for the service's own clients).
    std::uint64_t takeClientID() { return nextClientID_++; }

    // Each takes the service's lock.
    Statistics statistics() const;
    std::size_t size() const;
    std::vector<std::shared_ptr<ServiceConnection>> all() const;
    // Counts a client dropped for a fault of its own.
    void countDropped();

private:
    mutable std::mutex drainMutex_;
    mutable std::mutex mutex_;
    Map map_;
    std::uint64_t nextClientID_ = 1;
    Statistics statistics_;
};

}  // namespace platform::cmio
