#include "platform/cmio/service/feeder_notices.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/cmio/service/provider_service.h"
#include "platform/cmio/service/service_connection.h"
#include "platform/cmio/service/sink_intake.h"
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
    if (connection->noticesPosted || connection->notices.empty()) {
        return true;
    }
    std::weak_ptr<ProviderService> weakService = service_.weak_from_this();
    if (dispatch::asyncAtEndOfRound([weakService, connection] {
            if (auto service = weakService.lock()) {
                service->notices_->flush(connection);
            }
        })) {
        connection->noticesPosted = true;
        // The camera polls it from a queue, in rounds: returns may wait.
        connection->returnsMayWait = true;
        return true;
    }
    // Not on a queue: nothing to wait for.
    std::vector<Message> notices;
    notices.swap(connection->notices);
    connection->returnsWaitingSince.store(0, std::memory_order_relaxed);
    return connection->socket.sendMessages(notices, Wait::dontWait) == IoResult::ok;
}

void FeederNotices::flush(const std::shared_ptr<ServiceConnection>& connection) {
    bool closing = false;
    {
        std::lock_guard lock(service_.mutex_);
        closing = connection->closing;
    }
    IoResult result = IoResult::ok;
    {
        std::lock_guard lock(connection->noticesMutex);
        connection->noticesPosted = false;
        connection->returnsWaitingSince.store(0, std::memory_order_relaxed);
        std::vector<Message> notices;
        notices.swap(connection->notices);
        if (!closing && !notices.empty()) {
            result = connection->socket.sendMessages(notices, Wait::dontWait);
        }
    }
    if (result != IoResult::ok) {
        service_.disconnect(connection, "not reading what the camera takes");
    }
}

bool FeederNotices::holdReturn(const std::shared_ptr<ServiceConnection>& connection,
                               MessageWriter& release) {
    std::lock_guard lock(connection->noticesMutex);
    if (!connection->returnsMayWait) {
        return false;
    }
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
        std::lock_guard lock(service_.mutex_);
        for (const auto& [id, c] : service_.connections_) {
            const std::uint64_t since = c->returnsWaitingSince.load(std::memory_order_relaxed);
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
        connection->returnsMayWait = false;
    }
    flush(connection);
}

void FeederNotices::scheduledOutputChanged(std::uint32_t index,
                                           const ExtensionScheduledOutput& output) {
    std::lock_guard lock(service_.mutex_);
    const std::optional<std::uint64_t> target =
        service_.intake_->takeDeliveredTo(index, output.sequenceNumber());
    for (auto& [id, c] : service_.connections_) {
        if (target && id != *target) {
            continue;
        }
        if (!c->closing && c->startedStreams.count(index) != 0) {
            MessageWriter w = wire::encode(wire::ScheduledOutput{index, output.sequenceNumber(),
                                                                 output.hostTimeInNanoseconds()});
            hold(c, w);
            sendAtEndOfRound(c);
        }
    }
}

}  // namespace platform::cmio
