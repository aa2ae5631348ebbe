#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "platform/cmio/extension/extension_client.h"
#include "platform/cmio/wire/buffer_exporter.h"
#include "platform/cmio/wire/buffer_importer.h"
#include "platform/cmio/wire/message.h"
#include "platform/cmio/wire/seqpacket_socket.h"
#include "platform/cmio/wire/socket_server.h"
#include "platform/dispatch/event_loop.h"
#include "platform/media/unique_fd.h"

namespace platform::cmio {

// One client of the camera service, from accept to disconnect: the one type
// every part of the service works on. Each field names the lock or thread
// that guards it; the service's lock order is in provider_service.h.
struct ServiceConnection {
    ServiceConnection(std::uint64_t id, UniqueFD fd, pid_t peerPid, uid_t peerUid,
                      std::size_t maxHolds)
        : clientID(id), pid(peerPid), uid(peerUid), socket(std::move(fd)), exporter(maxHolds) {}

    const std::uint64_t clientID;
    const pid_t pid;
    const uid_t uid;
    const wire::SeqpacketSocket socket;
    ExtensionClientRef client;  // set by hello; IO thread
    // Its place among the clients the admission counts; empty when there
    // was none (its hello is refused). Let go at disconnect. IO thread.
    wire::SocketServer::ClientSlot slot;
    // Under the sink intake's drain lock.
    std::unique_ptr<wire::BufferImporter> importer;
    // The frame channel it passed with its hello, if any: set once, under the
    // service's lock, before the channel is watched; fixed afterwards.
    std::unique_ptr<wire::SeqpacketSocket> frameChannel;
    // Its watch among the sink intake's frame channels; 0: none. IO thread.
    dispatch::EventLoop::WatchId frameChannelWatch = 0;

    // Under the service's lock.
    wire::BufferExporter exporter;
    std::set<std::uint32_t> startedStreams;
    std::uint32_t consecutiveDrops = 0;
    std::uint64_t framesDropped = 0;
    std::uint64_t framesSinceSweep = 0;
    bool closing = false;

    // Notices for it (sinkConsumed, scheduledOutput) that wait for the end of
    // the round on the camera's queue that made them, so that what one frame
    // tells a feeder goes in one send and wakes its process once (see
    // FeederNotices). Leaf lock, also taken under the service's lock.
    std::mutex noticesMutex;
    std::vector<wire::Message> notices;
    bool noticesPosted = false;  // a flush waits at the end of the round
    // While its sink stream is polled from the camera's queue, a buffer that
    // comes back to it waits among the notices for the next frame's (one
    // wake-up of the feeder per frame instead of two). Under noticesMutex.
    bool returnsMayWait = false;
    // Host time of the oldest buffer return waiting among the notices; 0: none.
    std::atomic<std::uint64_t> returnsWaitingSince{0};
};

using ServiceConnectionRef = std::shared_ptr<ServiceConnection>;

}  // namespace platform::cmio
