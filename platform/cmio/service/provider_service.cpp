/*
 * Hub of the camera service: it owns the connection table, the parts that work on it, and the IO
 * loop. start listens on the socket, builds the service, creates the loop and parts, becomes each
 * stream's transport, then starts admission on the loop. adopt registers each greeted connection,
 * gives it a buffer importer whose releases go through the notices or straight out, watches its
 * socket, and arms the hello deadline. onReadable reads one message at a time for RequestHandler,
 * and every disconnect is moved onto the IO thread, where it removes the connection and undoes its
 * streams. The extension's calls map a stream to its index and delegate to the parts.
 */
#include "platform/cmio/service/provider_service.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <set>

#include "platform/cmio/service/client_admission.h"
#include "platform/cmio/service/feeder_notices.h"
#include "platform/cmio/service/frame_fan_out.h"
#include "platform/cmio/service/request_handler.h"
#include "platform/cmio/service/service_connection.h"
#include "platform/cmio/service/sink_intake.h"
#include "platform/cmio/wire/messages.h"
#include "platform/cmio/wire/seqpacket_socket.h"
#include "platform/log/log.h"

namespace platform::cmio {

using wire::IoResult;
using wire::Message;
using wire::MessageType;
using wire::MessageWriter;
using wire::Wait;

namespace {

const log::Logger& serviceLog() {
    static const log::Logger logger("platform.cmio", "service");
    return logger;
}

}  // namespace

ProviderService::ProviderService(ExtensionProviderRef provider, std::string socketPath,
                                 UniqueFD listener)
    : provider_(provider), socketPath_(std::move(socketPath)), streams_(std::move(provider)) {
    // The callback captures a raw this, so the admission must go before the service; the
    // destructor resets it on the loop first.
    admission_ = std::make_unique<ClientAdmission>(
        connections_, std::move(listener),
        [this](wire::SocketServer::Greeted greeted) { adopt(std::move(greeted)); });
}

void ProviderService::makeParts() {
    // Aliasing constructor: the pointer shares the service's ownership but points at its
    // ConnectionCloser base. The parts keep it weak, so they never keep the service alive, and
    // lock() fails once the service is gone. shared_from_this needs an owning shared_ptr, which is
    // why this cannot run in the constructor.
    ConnectionCloser& self = *this;
    const std::weak_ptr<ConnectionCloser> closer =
        std::shared_ptr<ConnectionCloser>(shared_from_this(), &self);
    // Order matters: each later part takes references to earlier ones (intake to notices, fanOut
    // to intake, requests to all).
    notices_ = std::make_unique<FeederNotices>(connections_, closer);
    intake_ = std::make_unique<SinkIntake>(connections_, streams_, *notices_, *loop_, closer);
    fanOut_ = std::make_unique<FrameFanOut>(connections_, *intake_, closer);
    requests_ = std::make_unique<RequestHandler>(connections_, streams_, *admission_, *intake_,
                                                 *notices_, self);
}

ProviderService::~ProviderService() {
    // Read before the admission is reset below, after which it cannot be asked.
    const bool listening = admission_->isListening();
    if (loop_) {
        // The admission works on the loop: it goes there, before the loop.
        loop_->sync([this] { admission_.reset(); });
    }
    // The IO thread stops here, before the parts are destroyed after this body.
    loop_.reset();
    if (listening) {
        ::unlink(socketPath_.c_str());
    }
}

OSStatus ProviderService::start(const ExtensionProviderRef& provider, const std::string& socketPath,
                                std::shared_ptr<ProviderService>* out) {
    UniqueFD listener;
    // On failure the listen error is returned and out is left untouched.
    const OSStatus status = wire::SeqpacketSocket::listen(socketPath, &listener);
    if (status != kNoErr) {
        return status;
    }
    // Plain new because the constructor is private, which rules out make_shared.
    std::shared_ptr<ProviderService> service(
        new ProviderService(provider, socketPath, std::move(listener)));
    service->loop_ = std::make_unique<wire::IoLoop>("cmio-service");
    // makeParts needs *loop_ (for SinkIntake), so the loop is created first.
    service->makeParts();
    // Streams get the transport only after every part exists, so no extension call reaches a
    // missing part.
    for (const PublishedStreams::Stream& published : service->streams_.streams()) {
        published.stream->setTransport(service);
    }
    ProviderService* self = service.get();
    // sync waits, so start returns only once admission runs on the IO thread and the intake's
    // watch is set.
    self->loop_->sync([self] {
        self->admission_->start(*self->loop_);
        self->intake_->updateWatch();
    });
    *out = std::move(service);
    return kNoErr;
}

void ProviderService::shutdown() {
    // Clearing the transports first stops new frames and consumes from reaching parts being torn
    // down.
    for (const PublishedStreams::Stream& published : streams_.streams()) {
        published.stream->setTransport(nullptr);
    }
    // Snapshot taken before the loop call; on the IO thread each disconnect runs directly, and
    // with the default tell no goodbye is sent.
    const std::vector<std::shared_ptr<ServiceConnection>> all = connections_.all();
    loop_->sync([&] {
        for (auto& c : all) {
            disconnect(c, "service shut down");
        }
        admission_->stop();
        intake_->stopWatching();
    });
    ::unlink(socketPath_.c_str());
}

ProviderService::Statistics ProviderService::statistics() const {
    const wire::SocketServer::Statistics admitted = admission_->statistics();
    Statistics s = connections_.statistics();
    // The admission's counts of accepted and refused clients replace the connection table's
    // fields.
    s.clientsConnected = admitted.accepted;
    s.clientsRefused = admitted.refused;
    return s;
}

std::size_t ProviderService::clientCount() const {
    // Connections still waiting in admission are not yet in connections_, so the two counts are
    // added.
    const std::size_t pending = admission_->pendingCount();
    return connections_.size() + pending;
}

// ---- connections (IO thread) ----

void ProviderService::adopt(wire::SocketServer::Greeted greeted) {
    std::shared_ptr<ServiceConnection> connection;
    {
        std::lock_guard lock(connections_.mutex());
        connection = std::make_shared<ServiceConnection>(connections_.takeClientID(),
                                                         std::move(greeted.fd), greeted.peer.pid,
                                                         greeted.peer.uid, kMaxHoldsPerClient);
        connection->slot = std::move(greeted.slot);
        connections_.map()[connection->clientID] = connection;
    }
    // Callbacks hold weak references: the importer lives in the connection, so a strong capture of
    // it would make a cycle, and the loop must not keep the service alive.
    std::weak_ptr<ServiceConnection> weakConnection = connection;
    std::weak_ptr<ProviderService> weakSelf = weak_from_this();
    connection->importer = std::make_unique<wire::BufferImporter>(
        kMaxRegisteredPerClient, [weakSelf, weakConnection](std::uint64_t bufferID) {
            auto c = weakConnection.lock();
            if (!c) {
                return;
            }
            MessageWriter w = wire::encode(wire::ReleaseBuffer{bufferID});
            // True means the release rides with the feeder's notices; false, or a service already
            // gone, falls through to a direct send.
            if (auto self = weakSelf.lock(); self && self->notices_->holdReturn(c, w)) {
                return;
            }
            if (c->socket.sendMessage(w, Wait::dontWait) != IoResult::ok) {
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
    // The admission's deadline ended with the first message; hello must
    // still come in time (one refused for its version may be retried).
    loop_->eventLoop().runAfter(kHelloDeadline, [weakSelf, weakConnection] {
        auto self = weakSelf.lock();
        auto c = weakConnection.lock();
        // client is set once hello is accepted; from then on the deadline does nothing.
        if (!self || !c || c->client) {
            return;
        }
        {
            std::lock_guard lock(self->connections_.mutex());
            // Checked under the lock so a connection already being closed is not counted again in
            // clientsDropped.
            if (c->closing) {
                return;
            }
            self->connections_.counters().clientsDropped += 1;
        }
        // kTimedOut makes disconnect try to send a goodbye.
        self->disconnect(c, "no hello in time", status::kTimedOut);
    });
}

void ProviderService::onReadable(const std::shared_ptr<ServiceConnection>& connection) {
    // One message per readiness: the loop's epoll is level-triggered and
    // reports the socket again at once while more wait, so nothing is left
    // behind, no client starves the others, and no read ends in EAGAIN (the
    // usual case is one message per wake-up).
    Message message;
    switch (connection->socket.receiveMessage(&message)) {
        case IoResult::ok:
            // A request that fails to be handled counts as a drop, unlike a peer that simply
            // closes.
            if (!requests_->handle(connection, message)) {
                drop(connection, "protocol error");
            }
            return;
        case IoResult::wouldBlock:
            return;
        case IoResult::closed:
            disconnect(connection, "connection closed");
            return;
        case IoResult::protocolError:
            drop(connection, "malformed message");
            return;
    }
}

void ProviderService::drop(const std::shared_ptr<ServiceConnection>& connection,
                           const char* reason) {
    // Counted before disconnect, even if the connection is already gone and disconnect returns
    // early.
    connections_.countDropped();
    disconnect(connection, reason);
}

void ProviderService::disconnect(const std::shared_ptr<ServiceConnection>& connection,
                                 const char* reason, OSStatus tell) {
    // Every disconnect runs on the IO thread; reason is captured as a pointer, so it must outlive
    // the post (string literals do).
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
    SinkIntake::FeederQueues held;  // let go after the lock
    {
        std::lock_guard lock(connections_.mutex());
        // erase returning 0 makes a second disconnect of the same connection return before
        // touching anything.
        if (connections_.map().erase(connection->clientID) == 0) {
            return;  // already gone
        }
        connection->closing = true;
        // The started streams are taken out under the lock, so fan-out and notices see none, and
        // the stops below run unlocked.
        started.swap(connection->startedStreams);
        // held is destroyed when this function returns, so its buffers are let go outside the
        // service's lock.
        held = intake_->takeQueues(connection->clientID);
    }
    connection->slot = {};
    loop_->unwatch(connection->socket.fd());
    intake_->closeFrameChannel(*connection);
    intake_->updateWatch();
    if (tell != kNoErr) {
        // Best effort: a client that is not reading at all may not get it.
        connection->socket.sendMessage(wire::encode(wire::Goodbye{tell, reason}), Wait::dontWait);
    }
    // Take what the client still sent, unread: closing a Unix socket with
    // unread data resets the peer, which would lose the last reply we sent it
    // (e.g. why it was refused).
    for (int i = 0; i < 256; ++i) {
        Message ignored;
        const IoResult result = connection->socket.receiveMessage(&ignored);
        // Stops at wouldBlock or closed; malformed messages are skipped like others, and at most
        // 256 are read, so a peer that keeps writing cannot hold the IO thread.
        if (result == IoResult::wouldBlock || result == IoResult::closed) {
            break;
        }
    }
    serviceLog().info("client %llu (pid %d) disconnected: %s",
                      static_cast<unsigned long long>(connection->clientID),
                      static_cast<int>(connection->pid), reason);
    // A sink stream goes to the intake's feeder hand-over; a source stream is stopped once for
    // each index this client started, ignoring the error.
    for (std::uint32_t index : started) {
        if (streams_.isSink(index)) {
            intake_->feederLeft(index, connection->clientID);
            continue;
        }
        foundation::Error error;
        streams_.streams()[index].stream->source()->stopStream(&error);
    }
    // Only a connection whose hello was accepted has a client for the provider to forget.
    if (connection->client) {
        provider_->source()->disconnectClient(connection->client);
    }
}

// ---- the extension's side (its queues) ----

void ProviderService::sendSampleBuffer(const ExtensionStream& stream,
                                       const media::CMSampleBufferRef& sampleBuffer,
                                       StreamDiscontinuityFlags discontinuity,
                                       std::uint64_t hostTimeInNanoseconds) {
    // indexOf is negative for a stream that is not published; frames without an image buffer or
    // format description are dropped silently.
    const int index = streams_.indexOf(stream);
    if (index < 0 || !sampleBuffer || !sampleBuffer->imageBuffer() ||
        !sampleBuffer->formatDescription()) {
        return;
    }
    fanOut_->send(static_cast<std::uint32_t>(index), sampleBuffer, discontinuity,
                  hostTimeInNanoseconds);
}

void ProviderService::consumeSampleBuffer(const ExtensionStream& stream,
                                          const ExtensionClientRef& client,
                                          ConsumeCompletion completion) {
    // The index is passed unchecked, possibly -1, for the intake to handle.
    intake_->consume(streams_.indexOf(stream), client, completion);
}

void ProviderService::scheduledOutputChanged(const ExtensionStream& stream,
                                             const ExtensionScheduledOutput& output) {
    const int index = streams_.indexOf(stream);
    // Output from a stream that is not published is ignored.
    if (index >= 0) {
        notices_->scheduledOutputChanged(static_cast<std::uint32_t>(index), output);
    }
}

}  // namespace platform::cmio
