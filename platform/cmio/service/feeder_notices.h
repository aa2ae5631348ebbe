#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "platform/cmio/extension/scheduled_output.h"
#include "platform/cmio/wire/message.h"

namespace platform::cmio {

class ConnectionCloser;
class Connections;
struct ServiceConnection;

// What goes back to a feeder: that the camera took (or refused) one of its
// buffers, that a buffer went out (scheduled output), and buffers that every
// holder gave back. The first two wait with the connection until the end of
// the round on the camera's queue that made them, then go in one send, so
// one frame wakes the feeder's process once. A return waits for the next
// frame's notices while the camera polls the feeder's stream, at most
// kReturnWaitNanoseconds; then it goes alone at the next poll.
//
// Thread rules: callable from any thread. A connection's notices lock is a
// leaf: taken under the service's lock, never the other way round.
class FeederNotices {
public:
    // How long a feeder's buffer, given back by every holder, may wait for
    // the next frame's notices to go with them; at a poll after that it goes
    // alone. (At 30 frames a second a buffer comes back a poll after its
    // frame and the next frame is taken about 22 ms later.)
    static constexpr std::uint64_t kReturnWaitNanoseconds = 25'000'000;

    // Scheduled-output records kept per sink stream (consumed, not yet
    // announced).
    static constexpr std::size_t kMaxUnannounced = 64;

    // `closer` ends a connection that cannot take its notices; while it is
    // gone, what was posted for the end of a round is dropped.
    FeederNotices(Connections& connections, std::weak_ptr<ConnectionCloser> closer)
        : connections_(connections), closer_(std::move(closer)) {}

    // Keeps a notice for the connection until sendAtEndOfRound.
    void hold(const std::shared_ptr<ServiceConnection>& connection, wire::MessageWriter& notice);
    // Sends what waits at the end of the calling queue's round, with the
    // others of that round; at once when the caller runs no queue (false
    // when that send failed).
    bool sendAtEndOfRound(const std::shared_ptr<ServiceConnection>& connection);
    // Sends what waits now; a connection that cannot take it is dropped.
    void flush(const std::shared_ptr<ServiceConnection>& connection);
    // A buffer given back by every holder: kept among the connection's
    // notices while they go out in rounds (true), else for the caller to
    // send. Also under the service's lock.
    bool holdReturn(const std::shared_ptr<ServiceConnection>& connection,
                    wire::MessageWriter& release);
    // Sends the returns that waited too long for a frame's notices.
    void sendOverdueReturns();
    // The feeder stopped its sink stream: nothing polls it any more, so what
    // waits goes now.
    void stopWaiting(const std::shared_ptr<ServiceConnection>& connection);
    // A buffer of sink stream `index` went out: tells the feeder it came
    // from, or every client that runs the stream when that is not known.
    void scheduledOutputChanged(std::uint32_t index, const ExtensionScheduledOutput& output);
    // Under the service's lock: the camera took the buffer with `sequence`
    // of sink stream `index` from client `clientID`, so the buffer's
    // scheduled output goes to that client only.
    void delivered(std::uint32_t index, std::uint64_t sequence, std::uint64_t clientID);

private:
    // Under the service's lock: the client that the buffer with `sequence`
    // of stream `index` came from, forgetting it and older deliveries.
    std::optional<std::uint64_t> takeDeliveredTo(std::uint32_t index, std::uint64_t sequence);

    Connections& connections_;
    const std::weak_ptr<ConnectionCloser> closer_;
    // Per sink stream: (sequence number, client) of buffers consumed and not
    // yet announced as output, oldest first. Under the service's lock.
    std::map<std::uint32_t, std::deque<std::pair<std::uint64_t, std::uint64_t>>> delivered_;
};

}  // namespace platform::cmio
