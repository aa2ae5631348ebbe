/*
 * Adapts the shared socket server to the camera service. start() gives the server the service's
 * limits on clients, on silent connections and on the hello deadline, and passes each greeted
 * connection to the adopt callback. roomForClient() turns a connection without a slot into a
 * status and refusal words. An overdue silent connection is counted as dropped and is sent a
 * goodbye before the server closes it.
 */
#include "platform/cmio/service/client_admission.h"

#include <fcntl.h>

#include <mutex>
#include <utility>

#include "platform/cmio/service/connections.h"
#include "platform/cmio/service/provider_service.h"
#include "platform/cmio/service/service_connection.h"
#include "platform/cmio/wire/messages.h"
#include "platform/cmio/wire/seqpacket_socket.h"
#include "platform/log/log.h"

namespace platform::cmio {

namespace {

const log::Logger& admissionLog() {
    static const log::Logger logger("platform.cmio", "service");
    return logger;
}

}  // namespace

ClientAdmission::ClientAdmission(Connections& connections, UniqueFD listener,
                                 wire::SocketServer::GreetingHandler adopt)
    : connections_(connections), adopt_(std::move(adopt)), listener_(std::move(listener)) {}

ClientAdmission::~ClientAdmission() = default;

void ClientAdmission::start(wire::IoLoop& loop) {
    // The listener moves into the server on the first start, so a second call, or a call with no
    // listener, does nothing.
    if (!listener_) {
        return;
    }
    wire::SocketServer::Options options;
    options.maxClients = ProviderService::kMaxClients;
    options.maxPending = ProviderService::kMaxWaitingForHello;
    options.firstMessageDeadline = ProviderService::kHelloDeadline;
    options.onFirstMessageOverdue = [this](int fd) { sayNoHelloInTime(fd); };
    server_ = wire::SocketServer::create(
        loop.eventLoop(), std::move(listener_), std::move(options),
        [this](wire::SocketServer::Greeted greeted) { adopt_(std::move(greeted)); },
        admissionLog());
    // create can return null. isListening then reports false, and pendingCount and statistics fall
    // back to zero.
    started_ = server_ != nullptr;
}

void ClientAdmission::stop() {
    if (server_) {
        server_->stop();
    }
}

OSStatus ClientAdmission::roomForClient(const ServiceConnection& connection, std::string* refusal) {
    // A connection without a slot is beyond the client limit. The refusal is recorded by the
    // server, and the words go back to the caller for the hello reply.
    if (connection.slot) {
        return kNoErr;
    }
    server_->noteRefusal("refused a client: " + std::to_string(ProviderService::kMaxClients) +
                         " clients are connected already");
    *refusal = "the camera serves " + std::to_string(ProviderService::kMaxClients) +
               " clients already; try again once one of them has ended";
    return status::kTooManyClients;
}

std::size_t ClientAdmission::pendingCount() const {
    return server_ ? server_->pendingCount() : 0;
}

wire::SocketServer::Statistics ClientAdmission::statistics() const {
    return server_ ? server_->statistics() : wire::SocketServer::Statistics{};
}

void ClientAdmission::sayNoHelloInTime(int fd) {
    connections_.countDropped();
    // Best effort, on a copy of the fd the server is about to close.
    const wire::SeqpacketSocket socket(UniqueFD(::fcntl(fd, F_DUPFD_CLOEXEC, 0)));
    if (socket.fd() < 0) {
        return;
    }
    socket.sendMessage(wire::encode(wire::Goodbye{status::kTimedOut, "no hello in time"}),
                       wire::Wait::dontWait);
}

}  // namespace platform::cmio
