#include "platform/cmio/service/provider_service.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <optional>
#include <set>

#include "platform/cmio/service/desktop_nodes.h"
#include "platform/cmio/wire/buffer_exporter.h"
#include "platform/cmio/wire/buffer_importer.h"
#include "platform/cmio/wire/device_tree_codec.h"
#include "platform/cmio/wire/message.h"
#include "platform/cmio/wire/property_codec.h"
#include "platform/cmio/wire/sample_codec.h"
#include "platform/cmio/wire/seqpacket_socket.h"
#include "platform/cmio/wire/sink_queue_capacity.h"
#include "platform/dispatch/queue.h"
#include "platform/log/log.h"
#include "platform/media/host_clock.h"

namespace platform::cmio {

using wire::IoResult;
using wire::Message;
using wire::MessageReader;
using wire::MessageType;
using wire::MessageWriter;

namespace {

const log::Logger& serviceLog() {
    static const log::Logger logger("platform.cmio", "service");
    return logger;
}

constexpr const char* kErrorDomain = "CMIOExtensionErrorDomain";
// Frames between two sweeps for buffers whose memory is gone.
constexpr std::uint64_t kForgetSweepInterval = 30;
// Messages read from one frame channel per drain: a flooding client cannot
// hold up a poll; the rest waits for the next one.
constexpr int kMaxFrameChannelReads = 32;
// A frame sent this soon after the last read of the frame channels does not
// read them again: it is the frame that read was for (a forwarded one).
constexpr std::chrono::nanoseconds kFreshDrain = std::chrono::milliseconds(1);
// How long a feeder's buffer, given back by every holder, may wait for the
// next frame's notices to go with them; at a poll after that it goes alone.
// (At 30 frames a second a buffer comes back a poll after its frame and the
// next frame is taken about 22 ms later.)
constexpr std::uint64_t kReturnWaitNanoseconds = 25'000'000;

foundation::Error makeError(OSStatus code, std::string text) {
    return foundation::Error{kErrorDomain, code, std::move(text)};
}

}  // namespace

struct ProviderService::Connection {
    Connection(std::uint64_t id, UniqueFD fd, pid_t peerPid, uid_t peerUid)
        : clientID(id), pid(peerPid), uid(peerUid), socket(std::move(fd)) {}

    const std::uint64_t clientID;
    const pid_t pid;
    const uid_t uid;
    const wire::SeqpacketSocket socket;
    ExtensionClientRef client;  // set by hello; IO thread
    // Until hello: when the connection is closed if hello has not come (IO thread).
    std::chrono::steady_clock::time_point helloDeadline;
    std::unique_ptr<wire::BufferImporter> importer;  // under drainMutex_
    // The frame channel it passed with its hello, if any: set once, under the
    // service's mutex, before the channel is watched; fixed afterwards.
    std::unique_ptr<wire::SeqpacketSocket> frameChannel;

    // Under the service's mutex.
    wire::BufferExporter exporter{kMaxHoldsPerClient};
    std::set<std::uint32_t> startedStreams;
    // What it enqueued into each sink stream's queue and the camera has not
    // taken yet, oldest first; a refused buffer waits its turn as its refusal.
    struct HeldBuffer {
        media::CMSampleBufferRef sample;
        std::uint64_t bufferID = 0;  // the feeder's id
        std::string refusal;
    };
    std::map<std::uint32_t, std::deque<HeldBuffer>> sinkQueues;
    std::map<std::uint32_t, std::uint64_t> sinkSequences;  // last given, per stream
    std::uint32_t consecutiveDrops = 0;
    std::uint64_t framesDropped = 0;
    std::uint64_t framesSinceSweep = 0;
    bool closing = false;

    // Notices for it (sinkConsumed, scheduledOutput) that wait for the end of
    // the round on the camera's queue that made them, so that what one frame
    // tells a feeder goes in one send and wakes its process once. Leaf lock,
    // also taken under the service's mutex.
    std::mutex noticesMutex;
    std::vector<Message> notices;
    bool noticesPosted = false;  // a flush waits at the end of the round
    // While its sink stream is polled from the camera's queue, a buffer that
    // comes back to it waits among the notices for the next frame's (one
    // wake-up of the feeder per frame instead of two). Under noticesMutex.
    bool returnsMayWait = false;
    // Host time of the oldest buffer return waiting among the notices; 0: none.
    std::atomic<std::uint64_t> returnsWaitingSince{0};
};

ProviderService::ProviderService(ExtensionProviderRef provider, std::string socketPath,
                                 UniqueFD listener)
    : provider_(std::move(provider)),
      socketPath_(std::move(socketPath)),
      listener_(std::move(listener)),
      reserveFd_(::open("/dev/null", O_RDONLY | O_CLOEXEC)),
      helloTimer_(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)),
      frameChannels_(::epoll_create1(EPOLL_CLOEXEC)) {
    devices_ = provider_->devices();
    for (std::uint32_t d = 0; d < devices_.size(); ++d) {
        for (const ExtensionStreamRef& stream : devices_[d]->streams()) {
            streams_.push_back(PublishedStream{stream, d});
            const auto formats = stream->source()->formats();
            expectedFormats_.push_back(formats.empty() || !formats.front()
                                           ? nullptr
                                           : formats.front()->formatDescription());
            std::size_t capacity = 0;
            if (stream->direction() == StreamDirection::sink) {
                foundation::Error error;
                const auto answer = stream->source()->streamPropertiesForProperties(
                    {kCMIOExtensionPropertyStreamSinkBufferQueueSize}, &error);
                const std::int64_t size = answer ? answer->sinkBufferQueueSize().value_or(0) : 0;
                capacity = static_cast<std::size_t>(
                    wire::sinkQueueCapacity(static_cast<std::uint32_t>(size)));
            }
            sinkCapacities_.push_back(capacity);
        }
    }
}

ProviderService::~ProviderService() {
    desktopNodes_.reset();
    loop_.reset();
    if (listener_) {
        ::unlink(socketPath_.c_str());
    }
}

OSStatus ProviderService::start(const ExtensionProviderRef& provider, const std::string& socketPath,
                                std::shared_ptr<ProviderService>* out, bool publishDesktopNodes) {
    UniqueFD listener;
    const OSStatus status = wire::SeqpacketSocket::listen(socketPath, &listener);
    if (status != kNoErr) {
        return status;
    }
    std::shared_ptr<ProviderService> service(
        new ProviderService(provider, socketPath, std::move(listener)));
    if (publishDesktopNodes) {
        service->desktopNodes_ = DesktopNodes::publish(provider, service->nextClientID_++);
    }
    for (const PublishedStream& published : service->streams_) {
        published.stream->setTransport(service);
    }
    service->loop_ = std::make_unique<wire::IoLoop>("cmio-service");
    std::weak_ptr<ProviderService> weak = service;
    const int listenFd = service->listener_.get();
    const int helloTimerFd = service->helloTimer_.get();
    service->loop_->post([weak, listenFd, helloTimerFd, loop = service->loop_.get()] {
        loop->watch(listenFd, EPOLLIN, [weak](std::uint32_t) {
            if (auto self = weak.lock()) {
                self->onAccept();
            }
        });
        if (helloTimerFd >= 0) {
            loop->watch(helloTimerFd, EPOLLIN, [weak](std::uint32_t) {
                if (auto self = weak.lock()) {
                    self->onHelloTimer();
                }
            });
        }
        if (auto self = weak.lock()) {
            self->updateFrameChannelWatch();
        }
    });
    if (service->desktopNodes_) {
        service->desktopNodes_->start();
    }
    *out = std::move(service);
    return kNoErr;
}

void ProviderService::shutdown() {
    for (const PublishedStream& published : streams_) {
        published.stream->setTransport(nullptr);
    }
    std::vector<std::shared_ptr<Connection>> all;
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, c] : connections_) {
            all.push_back(c);
        }
    }
    loop_->sync([&] {
        for (auto& c : all) {
            disconnect(c, "service shut down");
        }
        loop_->unwatch(listener_.get());
        if (helloTimer_) {
            loop_->unwatch(helloTimer_.get());
        }
        if (watchingFrameChannels_) {
            loop_->unwatch(frameChannels_.get());
            watchingFrameChannels_ = false;
        }
    });
    ::unlink(socketPath_.c_str());
}

ProviderService::Statistics ProviderService::statistics() const {
    std::lock_guard lock(mutex_);
    return statistics_;
}

std::size_t ProviderService::clientCount() const {
    std::lock_guard lock(mutex_);
    return connections_.size();
}

bool ProviderService::isSink(std::uint32_t index) const {
    return index < streams_.size() && streams_[index].stream->direction() == StreamDirection::sink;
}

void ProviderService::feederLeft(std::uint32_t index, std::uint64_t clientID) {
    ExtensionStreamSource* source = streams_[index].stream->source();
    {
        std::lock_guard lock(mutex_);
        auto& feeders = feeders_[index];
        const bool wasPolled = !feeders.empty() && feeders.back() == clientID;
        feeders.erase(std::remove(feeders.begin(), feeders.end(), clientID), feeders.end());
        if (!wasPolled) {
            return;  // the source polls someone else: nothing changes for it
        }
    }
    // The polled feeder left: the one that started before it takes over.
    for (;;) {
        ExtensionClientRef next;
        std::uint64_t nextID = 0;
        {
            std::lock_guard lock(mutex_);
            const auto& feeders = feeders_[index];
            if (feeders.empty()) {
                break;
            }
            nextID = feeders.back();
            const auto it = connections_.find(nextID);
            if (it != connections_.end() && !it->second->closing) {
                next = it->second->client;
            }
        }
        if (next && source->authorizedToStartStreamForClient(next)) {
            foundation::Error error;
            if (source->startStream(&error)) {
                serviceLog().info("the sink stream is fed by client %llu again",
                                  static_cast<unsigned long long>(nextID));
                return;
            }
        }
        // On its way out, or refused: the one before it, then.
        std::lock_guard lock(mutex_);
        auto& feeders = feeders_[index];
        feeders.erase(std::remove(feeders.begin(), feeders.end(), nextID), feeders.end());
    }
    foundation::Error error;
    source->stopStream(&error);
}

wire::DeviceTree ProviderService::deviceTree() const {
    wire::DeviceTree tree;
    for (std::uint32_t d = 0; d < devices_.size(); ++d) {
        wire::DeviceTree::Device device;
        device.wireIndex = d;
        device.name = devices_[d]->localizedName();
        device.uniqueIdentifier = devices_[d]->uniqueIdentifier();
        for (std::uint32_t s = 0; s < streams_.size(); ++s) {
            if (streams_[s].deviceIndex != d) {
                continue;
            }
            const ExtensionStreamRef& stream = streams_[s].stream;
            wire::DeviceTree::Stream entry;
            entry.wireIndex = s;
            entry.name = stream->localizedName();
            entry.direction = static_cast<std::uint32_t>(stream->direction());
            entry.sinkQueueCapacity = static_cast<std::uint32_t>(sinkCapacities_[s]);
            for (const auto& format : stream->source()->formats()) {
                entry.formats.push_back(wire::DeviceTree::Format{format->formatDescription(),
                                                                 format->minFrameDuration(),
                                                                 format->maxFrameDuration()});
            }
            device.streams.push_back(std::move(entry));
        }
        tree.devices.push_back(std::move(device));
    }
    return tree;
}

int ProviderService::streamIndexOf(const ExtensionStream& stream) const {
    for (std::size_t i = 0; i < streams_.size(); ++i) {
        if (streams_[i].stream.get() == &stream) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// ---- accepting and reading (IO thread) ----

void ProviderService::onAccept() {
    for (;;) {
        UniqueFD fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd) {
            if (errno == EMFILE || errno == ENFILE) {
                // Out of fds: take the waiting connection with the reserve fd
                // and close it, or the listener would wake this loop forever.
                if (!reserveFd_) {
                    return;
                }
                reserveFd_.reset();
                UniqueFD refused(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                const bool tookOne = refused.isValid();
                refused.reset();
                reserveFd_ = UniqueFD(::open("/dev/null", O_RDONLY | O_CLOEXEC));
                serviceLog().error("refused a client: this process has no file descriptors left");
                if (!tookOne) {
                    return;
                }
                continue;
            }
            return;
        }
        ucred credentials{};
        socklen_t length = sizeof credentials;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
            credentials.uid != ::getuid()) {
            serviceLog().error("refused a client of uid %u: only uid %u may use this camera",
                               static_cast<unsigned>(credentials.uid),
                               static_cast<unsigned>(::getuid()));
            std::lock_guard lock(mutex_);
            statistics_.clientsRefused += 1;
            continue;
        }
        std::shared_ptr<Connection> connection;
        std::shared_ptr<Connection> oldestWaiting;
        {
            std::lock_guard lock(mutex_);
            // Room for a newcomer among those yet to say hello: the one
            // that has waited longest (the lowest id) gives way.
            std::size_t waiting = 0;
            for (const auto& [id, c] : connections_) {
                if (!c->client && !c->closing) {
                    waiting += 1;
                    if (!oldestWaiting) {
                        oldestWaiting = c;
                    }
                }
            }
            if (waiting < kMaxWaitingForHello) {
                oldestWaiting.reset();
            }
            connection = std::make_shared<Connection>(nextClientID_++, std::move(fd),
                                                      credentials.pid, credentials.uid);
            connection->helloDeadline = std::chrono::steady_clock::now() + kHelloDeadline;
            connections_[connection->clientID] = connection;
            statistics_.clientsConnected += 1;
        }
        if (oldestWaiting) {
            disconnect(oldestWaiting, "no hello yet, and a newer connection needs its room");
        }
        armHelloTimer();
        std::weak_ptr<Connection> weakConnection = connection;
        std::weak_ptr<ProviderService> weakSelf = weak_from_this();
        connection->importer = std::make_unique<wire::BufferImporter>(
            kMaxRegisteredPerClient, [weakSelf, weakConnection](std::uint64_t bufferID) {
                auto c = weakConnection.lock();
                if (!c) {
                    return;
                }
                MessageWriter w(MessageType::releaseBuffer);
                w.u64(bufferID);
                if (auto self = weakSelf.lock(); self && self->holdReturn(c, w)) {
                    return;
                }
                if (c->socket.sendMessage(w, true) != IoResult::ok) {
                    // A lost release would keep the feeder's buffer for good;
                    // ending the connection gives every hold back.
                    // Posted: a release may run under the service's lock.
                    if (auto self = weakSelf.lock()) {
                        self->loop_->post([weakSelf, c] {
                            if (auto service = weakSelf.lock()) {
                                service->disconnect(c, "not reading buffer releases");
                            }
                        });
                    }
                }
            });
        loop_->watch(connection->socket.fd(), EPOLLIN, [weakSelf, weakConnection](std::uint32_t) {
            auto self = weakSelf.lock();
            auto c = weakConnection.lock();
            if (self && c) {
                self->onReadable(c);
            }
        });
    }
}

void ProviderService::onReadable(const std::shared_ptr<Connection>& connection) {
    // One message per readiness: the loop's epoll is level-triggered and
    // reports the socket again at once while more wait, so nothing is left
    // behind, no client starves the others, and no read ends in EAGAIN (the
    // usual case is one message per wake-up).
    Message message;
    switch (connection->socket.receiveMessage(&message)) {
        case IoResult::ok: {
            if (!handleMessage(connection, message)) {
                {
                    std::lock_guard lock(mutex_);
                    statistics_.clientsDropped += 1;
                }
                disconnect(connection, "protocol error");
            }
            return;
        }
        case IoResult::wouldBlock:
            return;
        case IoResult::closed:
            disconnect(connection, "connection closed");
            return;
        case IoResult::protocolError: {
            {
                std::lock_guard lock(mutex_);
                statistics_.clientsDropped += 1;
            }
            disconnect(connection, "malformed message");
            return;
        }
    }
}

void ProviderService::disconnect(const std::shared_ptr<Connection>& connection, const char* reason,
                                 OSStatus tell) {
    if (!loop_->isCurrent()) {
        std::weak_ptr<ProviderService> weakSelf = weak_from_this();
        loop_->post([weakSelf, connection, reason, tell] {
            if (auto self = weakSelf.lock()) {
                self->disconnect(connection, reason, tell);
            }
        });
        return;
    }
    std::set<std::uint32_t> started;
    std::map<std::uint32_t, std::deque<Connection::HeldBuffer>> held;  // let go after the lock
    {
        std::lock_guard lock(mutex_);
        if (connections_.erase(connection->clientID) == 0) {
            return;  // already gone
        }
        connection->closing = true;
        started.swap(connection->startedStreams);
        held.swap(connection->sinkQueues);
    }
    loop_->unwatch(connection->socket.fd());
    if (connection->frameChannel) {
        ::epoll_ctl(frameChannels_.get(), EPOLL_CTL_DEL, connection->frameChannel->fd(), nullptr);
    }
    updateFrameChannelWatch();
    if (tell != kNoErr) {
        // Best effort: a client that is not reading at all may not get it.
        MessageWriter goodbye(MessageType::goodbye);
        goodbye.i32(tell).string(reason);
        connection->socket.sendMessage(goodbye, true);
    }
    // Take what the client still sent, unread: closing a Unix socket with
    // unread data resets the peer, which would lose the last reply we sent it
    // (e.g. why it was refused).
    for (int i = 0; i < 256; ++i) {
        Message ignored;
        const IoResult result = connection->socket.receiveMessage(&ignored);
        if (result == IoResult::wouldBlock || result == IoResult::closed) {
            break;
        }
    }
    serviceLog().info("client %llu (pid %d) disconnected: %s",
                      static_cast<unsigned long long>(connection->clientID),
                      static_cast<int>(connection->pid), reason);
    for (std::uint32_t index : started) {
        if (isSink(index)) {
            feederLeft(index, connection->clientID);
            continue;
        }
        foundation::Error error;
        streams_[index].stream->source()->stopStream(&error);
    }
    if (connection->client) {
        provider_->source()->disconnectClient(connection->client);
    }
}

void ProviderService::armHelloTimer() {
    if (!helloTimer_) {
        return;
    }
    std::optional<std::chrono::steady_clock::time_point> next;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, c] : connections_) {
            if (!c->client && !c->closing && (!next || c->helloDeadline < *next)) {
                next = c->helloDeadline;
            }
        }
    }
    itimerspec when{};
    if (next) {
        // steady_clock is CLOCK_MONOTONIC; 0 would disarm, so at least 1 ns.
        const auto ns = std::max<std::int64_t>(
            1,
            std::chrono::duration_cast<std::chrono::nanoseconds>(next->time_since_epoch()).count());
        when.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        when.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    }
    ::timerfd_settime(helloTimer_.get(), TFD_TIMER_ABSTIME, &when, nullptr);
}

void ProviderService::onHelloTimer() {
    std::uint64_t expirations = 0;
    while (::read(helloTimer_.get(), &expirations, sizeof expirations) > 0) {
    }
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<Connection>> overdue;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, c] : connections_) {
            if (!c->client && !c->closing && c->helloDeadline <= now) {
                overdue.push_back(c);
            }
        }
        statistics_.clientsDropped += overdue.size();
    }
    for (const auto& c : overdue) {
        disconnect(c, "no hello in time", status::kTimedOut);
    }
    armHelloTimer();
}

namespace {

MessageWriter replyWriter(const Message& request, OSStatus status) {
    MessageWriter w(MessageType::reply, request.requestID);
    w.i32(status);
    return w;
}

}  // namespace

bool ProviderService::handleMessage(const std::shared_ptr<Connection>& connection,
                                    Message& message) {
    MessageReader r(message);
    auto send = [&](const MessageWriter& w) {
        if (connection->socket.sendMessage(w, true) != IoResult::ok) {
            {
                std::lock_guard lock(mutex_);
                statistics_.clientsDropped += 1;
            }
            disconnect(connection, "not reading its replies");
        }
        return true;
    };
    auto sendError = [&](OSStatus code, const std::string& text) {
        MessageWriter w = replyWriter(message, code);
        w.string(text);
        return send(w);
    };

    if (message.type == MessageType::hello) {
        const std::uint32_t version = r.u32();
        std::string processName = r.string();
        if (!r.atEnd() || message.fds.size() > 1 || connection->client) {
            return false;
        }
        if (version != wire::kProtocolVersion) {
            serviceLog().error("refused client %llu: it speaks protocol version %u, not %u",
                               static_cast<unsigned long long>(connection->clientID),
                               static_cast<unsigned>(version),
                               static_cast<unsigned>(wire::kProtocolVersion));
            return sendError(status::kInvalidArgument,
                             "unsupported protocol version " + std::to_string(version) +
                                 ": this camera speaks version " +
                                 std::to_string(wire::kProtocolVersion) +
                                 "; use a client library from the same release as the camera");
        }
        std::size_t clients = 0;
        {
            std::lock_guard lock(mutex_);
            for (const auto& [id, c] : connections_) {
                clients += c->client && !c->closing ? 1 : 0;
            }
            if (clients >= kMaxClients) {
                statistics_.clientsRefused += 1;
            }
        }
        if (clients >= kMaxClients) {
            serviceLog().error("refused a client: %zu clients are connected already", kMaxClients);
            sendError(status::kTooManyClients,
                      "the camera serves " + std::to_string(kMaxClients) +
                          " clients already; try again once one of them has ended");
            disconnect(connection, "too many clients");
            return true;
        }
        auto client = std::make_shared<const ExtensionClient>(
            connection->clientID, connection->pid, connection->uid, std::move(processName));
        foundation::Error error;
        if (!provider_->source()->connectClient(client, &error)) {
            sendError(status::kPermissionDenied, error.localizedDescription);
            disconnect(connection, "refused by the provider");
            return true;
        }
        connection->client = std::move(client);
        if (!message.fds.empty() && !openFrameChannel(connection, std::move(message.fds.front()))) {
            return false;
        }
        MessageWriter w = replyWriter(message, kNoErr);
        w.u64(connection->clientID);
        return send(w);
    }
    if (!connection->client) {
        return false;  // everything else needs hello first
    }
    if (message.type != MessageType::sinkEnqueue && !message.fds.empty()) {
        return false;
    }

    switch (message.type) {
        case MessageType::getProviderProperties: {
            const PropertySet keys = wire::readKeys(r);
            if (!r.atEnd()) {
                return false;
            }
            foundation::Error error;
            const auto answer = provider_->source()->providerPropertiesForProperties(keys, &error);
            if (!answer) {
                return sendError(status::kRequestFailed, error.localizedDescription);
            }
            MessageWriter w = replyWriter(message, kNoErr);
            wire::writeDictionary(w, answer->dictionary());
            return send(w);
        }
        case MessageType::getDevices: {
            if (!r.atEnd()) {
                return false;
            }
            MessageWriter w = replyWriter(message, kNoErr);
            wire::writeDeviceTree(w, deviceTree());
            return send(w);
        }
        case MessageType::getDeviceProperties: {
            const std::uint32_t index = r.u32();
            const PropertySet keys = wire::readKeys(r);
            if (!r.atEnd()) {
                return false;
            }
            if (index >= devices_.size()) {
                return sendError(status::kUnknownObject, "no such device");
            }
            foundation::Error error;
            const auto answer =
                devices_[index]->source()->devicePropertiesForProperties(keys, &error);
            if (!answer) {
                return sendError(status::kRequestFailed, error.localizedDescription);
            }
            MessageWriter w = replyWriter(message, kNoErr);
            wire::writeDictionary(w, answer->dictionary());
            return send(w);
        }
        case MessageType::getStreamProperties: {
            const std::uint32_t index = r.u32();
            const PropertySet keys = wire::readKeys(r);
            if (!r.atEnd()) {
                return false;
            }
            if (index >= streams_.size()) {
                return sendError(status::kUnknownObject, "no such stream");
            }
            foundation::Error error;
            const auto answer =
                streams_[index].stream->source()->streamPropertiesForProperties(keys, &error);
            if (!answer) {
                return sendError(status::kRequestFailed, error.localizedDescription);
            }
            MessageWriter w = replyWriter(message, kNoErr);
            wire::writeDictionary(w, answer->dictionary());
            return send(w);
        }
        case MessageType::startStream: {
            const std::uint32_t index = r.u32();
            if (!r.atEnd()) {
                return false;
            }
            if (index >= streams_.size()) {
                return sendError(status::kUnknownObject, "no such stream");
            }
            {
                std::lock_guard lock(mutex_);
                if (connection->startedStreams.count(index) != 0) {
                    return send(replyWriter(message, kNoErr));
                }
            }
            ExtensionStreamSource* source = streams_[index].stream->source();
            if (!source->authorizedToStartStreamForClient(connection->client)) {
                return sendError(status::kPermissionDenied,
                                 "the camera did not allow this client to start the stream");
            }
            // Counted as started before the source hears of it: a sink's
            // first poll may come before startStream returns.
            {
                std::lock_guard lock(mutex_);
                connection->startedStreams.insert(index);
            }
            updateFrameChannelWatch();
            foundation::Error error;
            if (!source->startStream(&error)) {
                {
                    std::lock_guard lock(mutex_);
                    connection->startedStreams.erase(index);
                }
                updateFrameChannelWatch();
                return sendError(status::kRequestFailed, error.localizedDescription);
            }
            if (isSink(index)) {
                std::lock_guard lock(mutex_);
                feeders_[index].push_back(connection->clientID);
            }
            return send(replyWriter(message, kNoErr));
        }
        case MessageType::stopStream: {
            const std::uint32_t index = r.u32();
            if (!r.atEnd()) {
                return false;
            }
            if (index >= streams_.size()) {
                return sendError(status::kUnknownObject, "no such stream");
            }
            bool wasStarted;
            {
                std::lock_guard lock(mutex_);
                wasStarted = connection->startedStreams.erase(index) != 0;
            }
            updateFrameChannelWatch();
            if (wasStarted && isSink(index)) {
                // Nothing polls it any more: what waits goes now.
                {
                    std::lock_guard lock(connection->noticesMutex);
                    connection->returnsMayWait = false;
                }
                flushNotices(connection);
                feederLeft(index, connection->clientID);
            } else if (wasStarted) {
                foundation::Error error;
                if (!streams_[index].stream->source()->stopStream(&error)) {
                    return sendError(status::kRequestFailed, error.localizedDescription);
                }
            }
            return send(replyWriter(message, kNoErr));
        }
        case MessageType::releaseBuffer:
        case MessageType::forgetBuffer:
        case MessageType::sinkEnqueue:
        case MessageType::sinkWithdraw: {
            std::lock_guard drain(drainMutex_);
            return handleBufferMessage(connection, message);
        }
        case MessageType::readFrameChannel: {
            if (!r.atEnd()) {
                return false;
            }
            std::vector<std::pair<std::shared_ptr<Connection>, const char*>> broken;
            {
                std::lock_guard drain(drainMutex_);
                drainFrameChannel(connection, &broken);
            }
            for (const auto& [c, reason] : broken) {
                disconnect(c, reason);
            }
            return true;
        }
        default:
            return false;  // a provider-to-client type, or hello twice
    }
}

bool ProviderService::handleBufferMessage(const std::shared_ptr<Connection>& connection,
                                          Message& message) {
    MessageReader r(message);
    if (message.type != MessageType::sinkEnqueue && !message.fds.empty()) {
        return false;
    }
    switch (message.type) {
        case MessageType::forgetBuffer: {
            // The client's buffer is gone for good: unmap it here.
            const std::uint64_t bufferID = r.u64();
            if (!r.atEnd()) {
                return false;
            }
            connection->importer->forget(bufferID);
            return true;
        }
        case MessageType::releaseBuffer: {
            const std::uint64_t bufferID = r.u64();
            if (!r.atEnd()) {
                return false;
            }
            std::lock_guard lock(mutex_);
            return connection->exporter.release(bufferID);
        }
        case MessageType::sinkEnqueue: {
            const std::uint32_t index = r.u32();
            if (!r.ok() || !isSink(index)) {
                return false;
            }
            std::string refusal;
            std::uint64_t bufferID = 0;
            media::CMSampleBufferRef sample = connection->importer->read(
                r, message.fds, expectedFormats_[index], &refusal, &bufferID);
            if (!r.atEnd() || !message.fds.empty() || (!sample && refusal.empty())) {
                return false;
            }
            std::lock_guard lock(mutex_);
            auto& queue = connection->sinkQueues[index];
            if (queue.size() >= sinkCapacities_[index]) {
                return false;  // more than its queue holds: not our client library
            }
            queue.push_back(
                Connection::HeldBuffer{std::move(sample), bufferID, std::move(refusal)});
            return true;
        }
        case MessageType::sinkWithdraw: {
            const std::uint32_t index = r.u32();
            const std::uint64_t bufferID = r.u64();
            if (!r.atEnd() || !isSink(index)) {
                return false;
            }
            Connection::HeldBuffer withdrawn;  // let go after the lock
            std::lock_guard lock(mutex_);
            auto& queue = connection->sinkQueues[index];
            for (auto it = queue.begin(); it != queue.end(); ++it) {
                if (it->bufferID == bufferID) {
                    withdrawn = std::move(*it);
                    queue.erase(it);
                    break;
                }
            }
            return true;  // already taken by the camera: nothing to do
        }
        default:
            return false;  // not a buffer message
    }
}

bool ProviderService::openFrameChannel(const std::shared_ptr<Connection>& connection, UniqueFD fd) {
    // It must be the client's own socket pair: a connected Unix SOCK_SEQPACKET
    // socket whose peer runs as this user. Read without ever blocking.
    auto option = [&fd](int name) -> std::optional<int> {
        int value = 0;
        socklen_t length = sizeof value;
        if (::getsockopt(fd.get(), SOL_SOCKET, name, &value, &length) != 0) {
            return std::nullopt;
        }
        return value;
    };
    ucred credentials{};
    socklen_t credentialsLength = sizeof credentials;
    if (option(SO_TYPE) != SOCK_SEQPACKET || option(SO_DOMAIN) != AF_UNIX ||
        option(SO_ACCEPTCONN) != 0 ||
        ::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &credentialsLength) != 0 ||
        credentials.uid != ::getuid()) {
        serviceLog().error("client %llu (pid %d) passed something that is not a frame channel",
                           static_cast<unsigned long long>(connection->clientID),
                           static_cast<int>(connection->pid));
        return false;
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        return false;
    }
    // Nothing goes back on it.
    ::shutdown(fd.get(), SHUT_WR);
    const int raw = fd.get();
    {
        std::lock_guard lock(mutex_);
        connection->frameChannel = std::make_unique<wire::SeqpacketSocket>(std::move(fd));
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = connection->clientID;
    return ::epoll_ctl(frameChannels_.get(), EPOLL_CTL_ADD, raw, &event) == 0;
}

void ProviderService::drainFrameChannels() {
    if (!frameChannels_) {
        return;
    }
    std::vector<std::pair<std::shared_ptr<Connection>, const char*>> broken;
    {
        std::lock_guard drain(drainMutex_);
        lastDrain_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                         std::memory_order_relaxed);
        epoll_event events[kMaxClients + kMaxWaitingForHello];
        const int count =
            ::epoll_wait(frameChannels_.get(), events, static_cast<int>(std::size(events)), 0);
        for (int i = 0; i < count; ++i) {
            std::shared_ptr<Connection> connection;
            {
                std::lock_guard lock(mutex_);
                const auto it = connections_.find(events[i].data.u64);
                if (it == connections_.end() || it->second->closing) {
                    continue;
                }
                connection = it->second;
            }
            drainFrameChannel(connection, &broken);
        }
    }
    for (const auto& [connection, reason] : broken) {
        disconnect(connection, reason);
    }
}

void ProviderService::drainFrameChannel(
    const std::shared_ptr<Connection>& connection,
    std::vector<std::pair<std::shared_ptr<Connection>, const char*>>* broken) {
    if (!connection->frameChannel) {
        return;
    }
    auto drop = [&](const char* reason, bool counts) {
        std::lock_guard lock(mutex_);
        if (!connection->closing) {
            connection->closing = true;
            statistics_.clientsDropped += counts ? 1 : 0;
            broken->emplace_back(connection, reason);
        }
    };
    // In batches, one call each: a batch that comes back short emptied the
    // channel, so no read ends in EAGAIN.
    int read = 0;
    while (read < kMaxFrameChannelReads) {
        std::vector<Message> messages;
        const std::size_t wanted =
            std::min<std::size_t>(wire::SeqpacketSocket::kMaxBatch, kMaxFrameChannelReads - read);
        const IoResult result = connection->frameChannel->receiveMessages(&messages, wanted);
        read += static_cast<int>(messages.size());
        for (Message& message : messages) {
            if (!handleBufferMessage(connection, message)) {
                drop("protocol error on its frame channel", true);
                return;
            }
        }
        switch (result) {
            case IoResult::ok:
                if (messages.size() < wanted) {
                    return;
                }
                break;
            case IoResult::wouldBlock:
                return;
            case IoResult::closed:
                // The client is on its way out (or closed the channel, which
                // leaves its buffers unreleased): the connection ends either way.
                drop("connection closed", false);
                return;
            case IoResult::protocolError:
                drop("malformed message on its frame channel", true);
                return;
        }
    }
}

void ProviderService::updateFrameChannelWatch() {
    if (!frameChannels_ || !loop_ || !loop_->isCurrent()) {
        return;
    }
    bool streamsRun = false;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, c] : connections_) {
            if (!c->closing && !c->startedStreams.empty()) {
                streamsRun = true;
                break;
            }
        }
    }
    if (streamsRun && watchingFrameChannels_) {
        loop_->unwatch(frameChannels_.get());
        watchingFrameChannels_ = false;
    } else if (!streamsRun && !watchingFrameChannels_) {
        // Level-triggered: what came while streams ran is read right away.
        std::weak_ptr<ProviderService> weak = weak_from_this();
        loop_->watch(frameChannels_.get(), EPOLLIN, [weak](std::uint32_t) {
            if (auto self = weak.lock()) {
                self->drainFrameChannels();
            }
        });
        watchingFrameChannels_ = true;
    }
}

// ---- the extension's side (its queues) ----

void ProviderService::sendSampleBuffer(const ExtensionStream& stream,
                                       const media::CMSampleBufferRef& sampleBuffer,
                                       StreamDiscontinuityFlags discontinuity,
                                       std::uint64_t hostTimeInNanoseconds) {
    const int index = streamIndexOf(stream);
    if (index < 0 || !sampleBuffer || !sampleBuffer->imageBuffer() ||
        !sampleBuffer->formatDescription()) {
        return;
    }
    if (desktopNodes_) {
        desktopNodes_->sendSampleBuffer(stream, sampleBuffer);
    }
    // Releases the clients sent since the last frame: their room for this one.
    // Right after a consume's read (a forwarded frame) there is nothing new.
    const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    if (now - lastDrain_.load(std::memory_order_relaxed) > kFreshDrain.count()) {
        drainFrameChannels();
    }
    std::vector<std::shared_ptr<Connection>> toDrop;
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, c] : connections_) {
            if (c->closing || c->startedStreams.count(static_cast<std::uint32_t>(index)) == 0) {
                continue;
            }
            auto dropped = [&] {
                c->framesDropped += 1;
                statistics_.framesDropped += 1;
                if (++c->consecutiveDrops > kMaxConsecutiveDrops) {
                    c->closing = true;
                    toDrop.push_back(c);
                }
            };
            if (!c->exporter.canSend()) {
                // It keeps every buffer it got: no more until it gives some
                // back, and if that lasts it is dropped like a client that
                // stops reading (its holds would starve the feeder's pool).
                dropped();
                continue;
            }
            if (++c->framesSinceSweep >= kForgetSweepInterval) {
                c->framesSinceSweep = 0;
                c->exporter.sendForgotten(c->socket);
            }
            MessageWriter w(MessageType::frame);
            w.u32(static_cast<std::uint32_t>(index)).u32(discontinuity).u64(hostTimeInNanoseconds);
            w.u64(c->framesDropped);
            c->exporter.write(w, sampleBuffer);
            switch (c->socket.sendMessage(w, true)) {
                case IoResult::ok:
                    c->exporter.commit(sampleBuffer);
                    c->consecutiveDrops = 0;
                    statistics_.framesSent += 1;
                    statistics_.fdsSent += w.borrowedFds().size();
                    break;
                case IoResult::wouldBlock:
                    dropped();
                    break;
                default:
                    c->closing = true;
                    toDrop.push_back(c);
                    break;
            }
        }
        statistics_.clientsDropped += toDrop.size();
    }
    for (auto& c : toDrop) {
        disconnect(c, "the camera dropped this client because it stopped reading frames",
                   status::kClientDropped);
    }
}

void ProviderService::consumeSampleBuffer(const ExtensionStream& stream,
                                          const ExtensionClientRef& client,
                                          ConsumeCompletion completion) {
    const int index = streamIndexOf(stream);
    // What the feeder enqueued since the last poll (and clients' releases).
    drainFrameChannels();
    std::optional<foundation::Error> failure;
    media::CMSampleBufferRef sample;
    std::uint64_t sequence = 0;
    bool more = false;
    std::shared_ptr<Connection> feeder;  // has a notice waiting
    {
        std::lock_guard lock(mutex_);
        const auto it = client ? connections_.find(client->clientID()) : connections_.end();
        if (index < 0 || !isSink(static_cast<std::uint32_t>(index))) {
            failure =
                makeError(status::kUnknownObject, "the stream is not a published sink stream");
        } else if (it == connections_.end() || it->second->closing) {
            failure =
                makeError(status::kNotConnected, "the client that fed the sink stream is gone");
        } else if (it->second->startedStreams.count(static_cast<std::uint32_t>(index)) == 0) {
            failure =
                makeError(status::kRequestFailed, "the sink stream is not started by that client");
        } else {
            Connection& c = *it->second;
            auto& queue = c.sinkQueues[static_cast<std::uint32_t>(index)];
            if (!queue.empty()) {
                Connection::HeldBuffer held = std::move(queue.front());
                queue.pop_front();
                more = !queue.empty();
                if (held.refusal.empty()) {
                    sequence = ++c.sinkSequences[static_cast<std::uint32_t>(index)];
                    sample = std::move(held.sample);
                    // Its scheduled-output notice goes back to this client only.
                    auto& delivered = deliveredSequences_[static_cast<std::uint32_t>(index)];
                    delivered.emplace_back(sequence, c.clientID);
                    if (delivered.size() > kMaxUnannounced) {
                        delivered.pop_front();
                    }
                } else {
                    failure = makeError(
                        status::kRequestFailed,
                        "the feeder's buffer does not fit the sink stream: " + held.refusal);
                }
                // The feeder's queue counts it until now.
                MessageWriter w(MessageType::sinkConsumed);
                w.u32(static_cast<std::uint32_t>(index)).u64(held.bufferID).u64(sequence);
                holdNotice(it->second, w);
                feeder = it->second;
            }
        }
    }
    // Answered here, on the caller's thread: the answer is local.
    completion(std::move(sample), sequence, 0, more, std::move(failure));
    // The notice goes after what the completion put on the caller's queue
    // (the frame's forwarding and its scheduled-output notice), with them.
    if (feeder && !sendNoticesAtEndOfRound(feeder)) {
        disconnect(feeder, "not reading what the camera takes");
    }
    if (!feeder) {
        sendOverdueReturns();
    }
}

bool ProviderService::holdReturn(const std::shared_ptr<Connection>& connection,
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

void ProviderService::sendOverdueReturns() {
    const std::uint64_t now = media::CMClockGetHostTimeClock()->nowNanoseconds();
    std::vector<std::shared_ptr<Connection>> overdue;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, c] : connections_) {
            const std::uint64_t since = c->returnsWaitingSince.load(std::memory_order_relaxed);
            if (since != 0 && now - since >= kReturnWaitNanoseconds) {
                overdue.push_back(c);
            }
        }
    }
    for (const auto& c : overdue) {
        flushNotices(c);
    }
}

void ProviderService::scheduledOutputChanged(const ExtensionStream& stream,
                                             const ExtensionScheduledOutput& output) {
    const int index = streamIndexOf(stream);
    if (index < 0) {
        return;
    }
    std::lock_guard lock(mutex_);
    // The client whose buffer went out: the oldest delivery with that
    // sequence number (sequence numbers count per client, so two feeders may
    // share one). Without a record, every client running the stream hears it.
    std::optional<std::uint64_t> target;
    auto& delivered = deliveredSequences_[static_cast<std::uint32_t>(index)];
    for (auto it = delivered.begin(); it != delivered.end(); ++it) {
        if (it->first == output.sequenceNumber()) {
            target = it->second;
            delivered.erase(delivered.begin(), it + 1);
            break;
        }
    }
    for (auto& [id, c] : connections_) {
        if (target && id != *target) {
            continue;
        }
        if (!c->closing && c->startedStreams.count(static_cast<std::uint32_t>(index)) != 0) {
            MessageWriter w(MessageType::scheduledOutput);
            w.u32(static_cast<std::uint32_t>(index)).u64(output.sequenceNumber());
            w.u64(output.hostTimeInNanoseconds());
            holdNotice(c, w);
            sendNoticesAtEndOfRound(c);
        }
    }
}

void ProviderService::holdNotice(const std::shared_ptr<Connection>& connection,
                                 MessageWriter& notice) {
    std::lock_guard lock(connection->noticesMutex);
    connection->notices.push_back(std::move(notice.message()));
}

bool ProviderService::sendNoticesAtEndOfRound(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(connection->noticesMutex);
    if (connection->noticesPosted || connection->notices.empty()) {
        return true;
    }
    std::weak_ptr<ProviderService> weakSelf = weak_from_this();
    if (dispatch::asyncAtEndOfRound([weakSelf, connection] {
            if (auto self = weakSelf.lock()) {
                self->flushNotices(connection);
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
    return connection->socket.sendMessages(notices, true) == IoResult::ok;
}

void ProviderService::flushNotices(const std::shared_ptr<Connection>& connection) {
    bool closing = false;
    {
        std::lock_guard lock(mutex_);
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
            result = connection->socket.sendMessages(notices, true);
        }
    }
    if (result != IoResult::ok) {
        disconnect(connection, "not reading what the camera takes");
    }
}

}  // namespace platform::cmio
