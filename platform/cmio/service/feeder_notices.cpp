/*
 * Collects what goes back to feeder connections and sends it in batches. hold and holdReturn
 * append messages to a connection's notices vector under its noticesMutex. sendAtEndOfRound posts
 * one flush per round to the dispatch queue, or sends at once when no queue runs. flush swaps out
 * the whole vector and sends it in one sendMessages call, and ends the connection through the
 * closer if that send fails. delivered and takeDeliveredTo pair a sink stream's consumed sequence
 * numbers with the client each came from, so scheduledOutputChanged can address one feeder instead
 * of every client running the stream.
 */
#include "platform/cmio/service/feeder_notices.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/cmio/service/connection_closer.h"
#include "platform/cmio/service/connections.h"
#include "platform/cmio/service/service_connection.h"
#include "platform/cmio/wire/messages.h"
#include "platform/dispatch/queue.h"
#include "platform/media/host_clock.h"

namespace platform::cmio {

using wire::IoResult;
using wire::Message;
using wire::MessageWriter;
using wire::Wait;

void FeederNotices::hold(const std::shared_ptr<ServiceConnection>& connection,
                         MessageWriter& notice) {
    std::lock_guard lock(connection->noticesMutex);
    connection->notices.push_back(std::move(notice.message()));
}

bool FeederNotices::sendAtEndOfRound(const std::shared_ptr<ServiceConnection>& connection) {
    std::lock_guard lock(connection->noticesMutex);
    // A flush already posted for this round will carry the new notice, so this returns true
    // without posting again; an empty vector has nothing to send.
    if (connection->noticesPosted || connection->notices.empty()) {
        return true;
    }
    // The closer owns this object: while it lives, so does this.
    if (dispatch::asyncAtEndOfRound([this, closer = closer_, connection] {
            if (const auto alive = closer.lock()) {
                flush(connection);
            }
        })) {
        // Set under the same lock that flush clears it under, so each connection has at most one
        // pending flush; notices held before it runs go in that same send.
        connection->noticesPosted = true;
        // The camera polls it from a queue, in rounds: returns may wait.
        connection->returnsMayWait = true;
        return true;
    }
    // Not on a queue: nothing to wait for.
    std::vector<Message> notices;
    notices.swap(connection->notices);
    // Any waiting returns are in this send, so the overdue clock goes back to its idle value of 0.
    connection->returnsWaitingSince.store(0, std::memory_order_relaxed);
    // Only IoResult::ok counts as success; wouldBlock also yields false.
    return connection->socket.sendMessages(notices, Wait::dontWait) == IoResult::ok;
}

void FeederNotices::flush(const std::shared_ptr<ServiceConnection>& connection) {
    // closing is read under the service's lock in its own block, before the notices lock is taken,
    // because the notices lock must never be held while taking the service's lock.
    bool closing = false;
    {
        std::lock_guard lock(connections_.mutex());
        closing = connection->closing;
    }
    IoResult result = IoResult::ok;
    {
        std::lock_guard lock(connection->noticesMutex);
        // Cleared even when closing: the swapped-out notices are then dropped unsent, and a later
        // sendAtEndOfRound can post again.
        connection->noticesPosted = false;
        connection->returnsWaitingSince.store(0, std::memory_order_relaxed);
        std::vector<Message> notices;
        notices.swap(connection->notices);
        if (!closing && !notices.empty()) {
            result = connection->socket.sendMessages(notices, Wait::dontWait);
        }
    }
    // Any result other than ok, wouldBlock included, ends the connection; disconnect runs after
    // the notices lock is released.
    if (result != IoResult::ok) {
        if (const auto closer = closer_.lock()) {
            closer->disconnect(connection, "not reading what the camera takes");
        }
    }
}

bool FeederNotices::holdReturn(const std::shared_ptr<ServiceConnection>& connection,
                               MessageWriter& release) {
    std::lock_guard lock(connection->noticesMutex);
    // The caller sends the release itself; returnsMayWait becomes true only after a successful
    // end-of-round post and false in stopWaiting.
    if (!connection->returnsMayWait) {
        return false;
    }
    // Only the first waiting return starts the clock, and later ones share its deadline; max with
    // 1 keeps 0 meaning "nothing waits" even if the clock reads 0.
    if (connection->returnsWaitingSince.load(std::memory_order_relaxed) == 0) {
        const std::uint64_t now = media::CMClockGetHostTimeClock()->nowNanoseconds();
        connection->returnsWaitingSince.store(std::max<std::uint64_t>(now, 1),
                                              std::memory_order_relaxed);
    }
    connection->notices.push_back(std::move(release.message()));
    return true;
}

void FeederNotices::sendOverdueReturns() {
    const std::uint64_t now = media::CMClockGetHostTimeClock()->nowNanoseconds();
    std::vector<std::shared_ptr<ServiceConnection>> overdue;
    {
        std::lock_guard lock(connections_.mutex());
        // Overdue connections are collected under the service's lock and flushed after it is
        // released, because flush takes that lock itself.
        for (const auto& [id, c] : connections_.map()) {
            const std::uint64_t since = c->returnsWaitingSince.load(std::memory_order_relaxed);
            // Example: since 100,000,000 and now 125,000,000 give 25,000,000 ≥ 25,000,000, so the
            // connection is overdue; at now 124,999,999 it waits one more poll.
            if (since != 0 && now - since >= kReturnWaitNanoseconds) {
                overdue.push_back(c);
            }
        }
    }
    for (const auto& c : overdue) {
        flush(c);
    }
}

void FeederNotices::stopWaiting(const std::shared_ptr<ServiceConnection>& connection) {
    {
        std::lock_guard lock(connection->noticesMutex);
        // Cleared first, so releases arriving after this go out directly instead of waiting for a
        // poll that will not come.
        connection->returnsMayWait = false;
    }
    flush(connection);
}

void FeederNotices::scheduledOutputChanged(std::uint32_t index,
                                           const ExtensionScheduledOutput& output) {
    std::lock_guard lock(connections_.mutex());
    // Looked up once per output; nullopt means the notice goes to every client that started stream
    // index.
    const std::optional<std::uint64_t> target = takeDeliveredTo(index, output.sequenceNumber());
    for (auto& [id, c] : connections_.map()) {
        if (target && id != *target) {
            continue;
        }
        // hold and sendAtEndOfRound take each notices lock while the service's lock is held, which
        // is the permitted order; the send's result is not used.
        if (!c->closing && c->startedStreams.count(index) != 0) {
            MessageWriter w = wire::encode(wire::ScheduledOutput{index, output.sequenceNumber(),
                                                                 output.hostTimeInNanoseconds()});
            hold(c, w);
            sendAtEndOfRound(c);
        }
    }
}

void FeederNotices::delivered(std::uint32_t index, std::uint64_t sequence, std::uint64_t clientID) {
    auto& delivered = delivered_[index];
    delivered.emplace_back(sequence, clientID);
    // At most kMaxUnannounced entries: the 65th push drops the oldest, so that buffer's output
    // later goes to every client running the stream.
    if (delivered.size() > kMaxUnannounced) {
        delivered.pop_front();
    }
}

std::optional<std::uint64_t> FeederNotices::takeDeliveredTo(std::uint32_t index,
                                                            std::uint64_t sequence) {
    // The oldest delivery with that sequence number (sequence numbers count
    // per client, so two feeders may share one).
    auto& delivered = delivered_[index];
    for (auto it = delivered.begin(); it != delivered.end(); ++it) {
        if (it->first == sequence) {
            const std::uint64_t target = it->second;
            // Erases the match and everything older: from (5,A),(6,B),(7,A), sequence 6 returns B
            // and leaves (7,A).
            delivered.erase(delivered.begin(), it + 1);
            return target;
        }
    }
    return std::nullopt;
}

}  // namespace platform::cmio
