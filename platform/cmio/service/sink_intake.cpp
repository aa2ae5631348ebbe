#include "platform/cmio/service/sink_intake.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <iterator>

#include "platform/cmio/service/connection_closer.h"
#include "platform/cmio/service/connections.h"
#include "platform/cmio/service/feeder_notices.h"
#include "platform/cmio/service/provider_service.h"
#include "platform/cmio/service/service_connection.h"
#include "platform/cmio/wire/messages.h"
#include "platform/cmio/wire/sink_queue_capacity.h"
#include "platform/log/log.h"

namespace platform::cmio {

using wire::IoResult;
using wire::Message;
using wire::MessageReader;
using wire::MessageType;
using wire::MessageWriter;

namespace {

const log::Logger& intakeLog() {
    static const log::Logger logger("platform.cmio", "service");
    return logger;
}

constexpr const char* kErrorDomain = "CMIOExtensionErrorDomain";
// A frame sent this soon after the last read of the frame channels does not
// read them again: it is the frame that read was for (a forwarded one).
constexpr std::chrono::nanoseconds kFreshDrain = std::chrono::milliseconds(1);
// Rounds of the channels' loop per drain: enough for every client's channel
// to be reported once.
constexpr int kMaxDrainRounds =
    static_cast<int>((ProviderService::kMaxClients + dispatch::EventLoop::kMaxEventsPerRound - 1) /
                     dispatch::EventLoop::kMaxEventsPerRound);

// Feeders that stopped a stream, remembered for the polls still on their
// way; the source hears of a stop before the next few polls.
constexpr std::size_t kMaxDeparted = 16;

foundation::Error makeError(OSStatus code, std::string text) {
    return foundation::Error{kErrorDomain, code, std::move(text)};
}

// Whether a connection dropped for a fault on its frame channel counts in the
// service's clientsDropped: a client that broke the protocol does; one that
// closed its channel on its way out does not.
enum class CountAsDropped { yes, no };

}  // namespace

SinkIntake::SinkIntake(Connections& connections, const PublishedStreams& streams,
                       FeederNotices& notices, wire::IoLoop& loop,
                       std::weak_ptr<ConnectionCloser> closer)
    : connections_(connections),
      streams_(streams),
      notices_(notices),
      loop_(loop),
      closer_(std::move(closer)),
      frameChannels_(dispatch::EventLoop::create(dispatch::TimerSlack::ignored)) {
    for (const auto& published : streams_.streams()) {
        const ExtensionStreamRef& stream = published.stream;
        const auto formats = stream->source()->formats();
        expectedFormats_.push_back(
            formats.empty() || !formats.front() ? nullptr : formats.front()->formatDescription());
        std::size_t capacity = 0;
        if (stream->direction() == StreamDirection::sink) {
            foundation::Error error;
            const auto answer = stream->source()->streamPropertiesForProperties(
                {kCMIOExtensionPropertyStreamSinkBufferQueueSize}, &error);
            const std::int64_t size = answer ? answer->sinkBufferQueueSize().value_or(0) : 0;
            capacity =
                static_cast<std::size_t>(wire::sinkQueueCapacity(static_cast<std::uint32_t>(size)));
        }
        capacities_.push_back(capacity);
    }
}

SinkIntake::~SinkIntake() = default;

// ---- frame channels ----

bool SinkIntake::openFrameChannel(const std::shared_ptr<ServiceConnection>& connection,
                                  UniqueFD fd) {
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
        intakeLog().error("client %llu (pid %d) passed something that is not a frame channel",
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
    if (!frameChannels_) {
        return false;
    }
    const int raw = fd.get();
    {
        std::lock_guard lock(connections_.mutex());
        connection->frameChannel = std::make_unique<wire::SeqpacketSocket>(std::move(fd));
    }
    std::weak_ptr<ServiceConnection> weak = connection;
    connection->frameChannelWatch = frameChannels_->watch(
        raw, EPOLLIN, dispatch::WatchMode::persistent, [this, weak](std::uint32_t) {
            if (auto c = weak.lock()) {
                onChannelReady(c);
            }
        });
    return connection->frameChannelWatch != 0;
}

void SinkIntake::closeFrameChannel(const ServiceConnection& connection) {
    if (connection.frameChannelWatch != 0) {
        frameChannels_->unwatch(connection.frameChannelWatch);
    }
}

void SinkIntake::updateWatch() {
    wire::IoLoop* loop = &loop_;
    if (!frameChannels_ || !loop->isCurrent()) {
        return;
    }
    bool streamsRun = false;
    {
        std::lock_guard lock(connections_.mutex());
        for (const auto& [id, c] : connections_.map()) {
            if (!c->closing && !c->startedStreams.empty()) {
                streamsRun = true;
                break;
            }
        }
    }
    if (streamsRun && watching_) {
        loop->unwatch(frameChannels_->pollFd());
        watching_ = false;
    } else if (!streamsRun && !watching_) {
        // Level-triggered: what came while streams ran is read right away.
        // The closer owns this object: while it lives, so does this.
        loop->watch(frameChannels_->pollFd(), EPOLLIN, [this, closer = closer_](std::uint32_t) {
            if (const auto alive = closer.lock()) {
                drainFrameChannels();
            }
        });
        watching_ = true;
    }
}

void SinkIntake::stopWatching() {
    if (watching_) {
        loop_.unwatch(frameChannels_->pollFd());
        watching_ = false;
    }
}

bool SinkIntake::handleBufferMessage(const std::shared_ptr<ServiceConnection>& connection,
                                     Message& message) {
    std::lock_guard drain(connections_.drainMutex());
    return handleLocked(connection, message);
}

void SinkIntake::readFrameChannel(const std::shared_ptr<ServiceConnection>& connection) {
    Broken broken;
    {
        std::lock_guard drain(connections_.drainMutex());
        drainFrameChannel(connection, &broken);
    }
    disconnectBroken(broken);
}

void SinkIntake::drainFrameChannels() {
    if (!frameChannels_) {
        return;
    }
    Broken broken;
    {
        std::lock_guard drain(connections_.drainMutex());
        lastDrain_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                         std::memory_order_relaxed);
        broken_ = &broken;
        // One round reads each channel that has something, up to
        // kMaxEventsPerRound of them; a round that took that many leaves
        // the others for the next one.
        // The calling thread stays on its own loop (the camera's queue):
        // notices the reads make wait for the end of its round.
        for (int round = 0; round < kMaxDrainRounds; ++round) {
            if (frameChannels_->runReadyWatches() < dispatch::EventLoop::kMaxEventsPerRound) {
                break;
            }
        }
        broken_ = nullptr;
    }
    disconnectBroken(broken);
}

void SinkIntake::onChannelReady(const std::shared_ptr<ServiceConnection>& connection) {
    if (broken_ == nullptr) {
        return;  // not in a drain (cannot happen: only drains drive the loop)
    }
    {
        std::lock_guard lock(connections_.mutex());
        if (connection->closing) {
            return;
        }
    }
    drainFrameChannel(connection, broken_);
}

void SinkIntake::drainUnlessFresh() {
    const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    if (now - lastDrain_.load(std::memory_order_relaxed) > kFreshDrain.count()) {
        drainFrameChannels();
    }
}

void SinkIntake::drainFrameChannel(const std::shared_ptr<ServiceConnection>& connection,
                                   Broken* broken) {
    if (!connection->frameChannel) {
        return;
    }
    auto drop = [&](const char* reason, CountAsDropped counts) {
        std::lock_guard lock(connections_.mutex());
        if (!connection->closing) {
            connection->closing = true;
            connections_.counters().clientsDropped += counts == CountAsDropped::yes ? 1 : 0;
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
            if (!handleLocked(connection, message)) {
                drop("protocol error on its frame channel", CountAsDropped::yes);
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
                drop("connection closed", CountAsDropped::no);
                return;
            case IoResult::protocolError:
                drop("malformed message on its frame channel", CountAsDropped::yes);
                return;
        }
    }
}

void SinkIntake::disconnectBroken(const Broken& broken) {
    const auto closer = closer_.lock();
    for (const auto& [connection, reason] : broken) {
        if (closer) {
            closer->disconnect(connection, reason);
        }
    }
}

// ---- buffer messages (under the drain lock) ----

bool SinkIntake::handleLocked(const std::shared_ptr<ServiceConnection>& connection,
                              Message& message) {
    switch (message.type) {
        case MessageType::forgetBuffer: {
            // The client's buffer is gone for good: unmap it here.
            const auto forget = wire::decode<wire::ForgetBuffer>(message);
            if (!forget) {
                return false;
            }
            connection->importer->forget(forget->bufferID);
            return true;
        }
        case MessageType::releaseBuffer: {
            const auto release = wire::decode<wire::ReleaseBuffer>(message);
            if (!release) {
                return false;
            }
            std::lock_guard lock(connections_.mutex());
            return connection->exporter.release(release->bufferID);
        }
        case MessageType::sinkEnqueue: {
            MessageReader r(message);
            const std::optional<wire::SinkEnqueue> enqueue = wire::SinkEnqueue::read(r);
            if (!enqueue || !streams_.isSink(enqueue->stream)) {
                return false;
            }
            const std::uint32_t index = enqueue->stream;
            std::string refusal;
            std::uint64_t bufferID = 0;
            media::CMSampleBufferRef sample = connection->importer->read(
                r, message.fds, expectedFormats_[index], &refusal, &bufferID);
            if (!r.atEnd() || !message.fds.empty() || (!sample && refusal.empty())) {
                return false;
            }
            HeldBuffer held{std::move(sample), bufferID, std::move(refusal)};
            std::lock_guard lock(connections_.mutex());
            if (connection->closing) {
                return true;  // on its way out: its queues are gone
            }
            auto& queue = feederState_[connection->clientID].queues[index];
            if (queue.size() >= capacities_[index]) {
                return false;  // more than its queue holds: not our client library
            }
            queue.push_back(std::move(held));
            return true;
        }
        case MessageType::sinkWithdraw: {
            const auto withdraw = wire::decode<wire::SinkWithdraw>(message);
            if (!withdraw || !streams_.isSink(withdraw->stream)) {
                return false;
            }
            const std::uint32_t index = withdraw->stream;
            const std::uint64_t bufferID = withdraw->bufferID;
            HeldBuffer withdrawn;  // let go after the lock
            std::lock_guard lock(connections_.mutex());
            const auto feeder = feederState_.find(connection->clientID);
            if (feeder == feederState_.end()) {
                return true;
            }
            auto& queue = feeder->second.queues[index];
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

// ---- the camera's side ----

void SinkIntake::consume(int index, const ExtensionClientRef& client,
                         const ConsumeCompletion& completion) {
    // What the feeder enqueued since the last poll (and clients' releases).
    drainFrameChannels();
    std::optional<foundation::Error> failure;
    media::CMSampleBufferRef sample;
    std::uint64_t sequence = 0;
    bool more = false;
    std::shared_ptr<ServiceConnection> feeder;  // has a notice waiting
    {
        std::lock_guard lock(connections_.mutex());
        auto& connections = connections_.map();
        const auto it = client ? connections.find(client->clientID()) : connections.end();
        const auto stream = static_cast<std::uint32_t>(index);
        const bool runsIt = it != connections.end() && !it->second->closing &&
                            it->second->startedStreams.count(stream) != 0;
        auto stoppedIt = [&] {
            const auto departed = departed_.find(stream);
            return client && departed != departed_.end() &&
                   std::find(departed->second.begin(), departed->second.end(),
                             client->clientID()) != departed->second.end();
        };
        if (index < 0 || !streams_.isSink(stream)) {
            failure =
                makeError(status::kUnknownObject, "the stream is not a published sink stream");
        } else if (!runsIt && stoppedIt()) {
            // A poll on its way before the source heard that the feeder
            // stopped: nothing to take, and nothing wrong.
        } else if (it == connections.end() || it->second->closing) {
            failure =
                makeError(status::kNotConnected, "the client that fed the sink stream is gone");
        } else if (it->second->startedStreams.count(stream) == 0) {
            failure =
                makeError(status::kRequestFailed, "the sink stream is not started by that client");
        } else {
            const std::uint64_t clientID = it->second->clientID;
            Feeder& state = feederState_[clientID];
            auto& queue = state.queues[stream];
            if (!queue.empty()) {
                HeldBuffer held = std::move(queue.front());
                queue.pop_front();
                more = !queue.empty();
                if (held.refusal.empty()) {
                    sequence = ++state.sequences[stream];
                    sample = std::move(held.sample);
                    // Its scheduled-output notice goes back to this client only.
                    notices_.delivered(stream, sequence, clientID);
                } else {
                    failure = makeError(
                        status::kRequestFailed,
                        "the feeder's buffer does not fit the sink stream: " + held.refusal);
                }
                // The feeder's queue counts it until now.
                MessageWriter w = wire::encode(wire::SinkConsumed{stream, held.bufferID, sequence});
                notices_.hold(it->second, w);
                feeder = it->second;
            }
        }
    }
    // Answered here, on the caller's thread: the answer is local.
    completion(std::move(sample), sequence, 0, more, std::move(failure));
    // The notice goes after what the completion put on the caller's queue
    // (the frame's forwarding and its scheduled-output notice), with them.
    if (feeder && !notices_.sendAtEndOfRound(feeder)) {
        if (const auto closer = closer_.lock()) {
            closer->disconnect(feeder, "not reading what the camera takes");
        }
    }
    if (!feeder) {
        notices_.sendOverdueReturns();
    }
}

SinkIntake::FeederQueues SinkIntake::takeQueues(std::uint64_t clientID) {
    FeederQueues queues;
    const auto it = feederState_.find(clientID);
    if (it != feederState_.end()) {
        queues.swap(it->second.queues);
        feederState_.erase(it);
    }
    return queues;
}

// ---- feeder hand-over (IO thread) ----

void SinkIntake::feederStarted(std::uint32_t index, std::uint64_t clientID) {
    std::lock_guard lock(connections_.mutex());
    feeders_[index].push_back(clientID);
    auto& departed = departed_[index];
    departed.erase(std::remove(departed.begin(), departed.end(), clientID), departed.end());
}

void SinkIntake::feederStopped(std::uint32_t index, std::uint64_t clientID) {
    {
        std::lock_guard lock(connections_.mutex());
        auto& departed = departed_[index];
        departed.push_back(clientID);
        if (departed.size() > kMaxDeparted) {
            departed.pop_front();
        }
    }
    feederLeft(index, clientID);
}

void SinkIntake::feederLeft(std::uint32_t index, std::uint64_t clientID) {
    ExtensionStreamSource* source = streams_.streams()[index].stream->source();
    {
        std::lock_guard lock(connections_.mutex());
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
            std::lock_guard lock(connections_.mutex());
            const auto& feeders = feeders_[index];
            if (feeders.empty()) {
                break;
            }
            nextID = feeders.back();
            const auto it = connections_.map().find(nextID);
            if (it != connections_.map().end() && !it->second->closing) {
                next = it->second->client;
            }
        }
        if (next && source->authorizedToStartStreamForClient(next)) {
            foundation::Error error;
            if (source->startStream(&error)) {
                intakeLog().info("the sink stream is fed by client %llu again",
                                 static_cast<unsigned long long>(nextID));
                return;
            }
        }
        // On its way out, or refused: the one before it, then.
        std::lock_guard lock(connections_.mutex());
        auto& feeders = feeders_[index];
        feeders.erase(std::remove(feeders.begin(), feeders.end(), nextID), feeders.end());
    }
    foundation::Error error;
    source->stopStream(&error);
}

}  // namespace platform::cmio
