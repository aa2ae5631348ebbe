/*
 * Serves the manager's socket clients on the event loop: listen() hands admission to a
 * SocketServer that refuses extension processes and caps clients and pending connections, and each
 * greeted connection becomes a Client in clients_, keyed by its descriptor, with a persistent
 * watch that reads messages until the socket would block. handleMessage sends activation,
 * deactivation and replacement answers to the RequestPipeline and answers list, approve and
 * developer mode itself. drop unwatches and erases a client and tells the pipeline when its
 * request is still under way. A malformed or unexpected message drops the connection.
 */
#include "platform/sysext/daemon/manager_clients.h"

#include <sys/epoll.h>

#include <utility>

#include "platform/log/log.h"
#include "platform/sysext/daemon/extension_peer_check.h"
#include "platform/sysext/manager_protocol.h"

namespace platform::sysext {

namespace {

using nlohmann::json;

const log::Logger logger("org.quorvane.sysextd", "manager");

}  // namespace

ManagerClients::ManagerClients(dispatch::EventLoop& loop, RequestPipeline& pipeline,
                               const ExtensionSupervisor& supervisor,
                               const ExtensionInstaller& installer, ExtensionSettings& settings)
    : loop_(loop),
      pipeline_(pipeline),
      supervisor_(supervisor),
      installer_(installer),
      settings_(settings) {}

// Unwatches every client so no loop callback can reach this object after it is gone; the Client
// records go with clients_.
ManagerClients::~ManagerClients() {
    for (const auto& [fd, client] : clients_) {
        loop_.unwatch(client->watch);
    }
}

// Returns false when SocketServer::create gives back null; server_ then stays empty, and stop,
// hasConnections and listenerFd treat the manager as not listening.
bool ManagerClients::listen(UniqueFD listener, std::chrono::milliseconds firstMessageDeadline) {
    cmio::wire::SocketServer::Options admission;
    admission.maxClients = kMaxClients;
    admission.maxPending = kMaxPending;
    admission.firstMessageDeadline = firstMessageDeadline;
    // An extension (or a process it started) must not steer the manager.
    admission.checkPeer = [this](const ucred& peer) {
        // The supervisor's pids are read on each call, not captured here, so the check uses the
        // extensions running when that peer is checked.
        return ExtensionPeerCheck::refusal(peer.pid, supervisor_.pids());
    };
    server_ = cmio::wire::SocketServer::create(
        loop_, std::move(listener), std::move(admission),
        [this](cmio::wire::SocketServer::Greeted greeted) { admit(std::move(greeted)); }, logger);
    return server_ != nullptr;
}

void ManagerClients::stop() {
    if (server_) {
        server_->stop();
    }
}

bool ManagerClients::hasConnections() const {
    // Pending connections count too: one that has not sent its first message yet keeps the manager
    // from being idle.
    return !clients_.empty() || (server_ && server_->pendingCount() > 0);
}

int ManagerClients::listenerFd() const {
    return server_ ? server_->listenerFd() : -1;
}

void ManagerClients::admit(cmio::wire::SocketServer::Greeted greeted) {
    // An empty slot means kMaxClients clients are connected already; this connection gets a
    // refusal reply and is never added to clients_.
    if (!greeted.slot) {
        // Read its first message before answering: a connection closed with
        // a message unread is reset, and the answer would be lost.
        json ignored;
        protocol::receive(greeted.fd.get(), &ignored);
        protocol::send(greeted.fd.get(),
                       {{"type", "reply"},
                        {"ok", false},
                        {"message", "the extension manager serves " + std::to_string(kMaxClients) +
                                        " clients already; try again later"}});
        server_->noteRefusal("refused a client: " + std::to_string(kMaxClients) +
                             " clients are connected already");
        return;
    }
    // The descriptor number keys clients_ and is what the watch callback captures, so each event
    // looks the client up instead of holding a Client pointer.
    const int key = greeted.fd.get();
    auto client = std::make_unique<Client>();
    client->watch = loop_.watch(key, EPOLLIN | EPOLLRDHUP, dispatch::WatchMode::persistent,
                                [this, key](std::uint32_t events) {
                                    // Readable data is read first even when the peer also hung up;
                                    // only events without EPOLLIN drop the client outright.
                                    if ((events & EPOLLIN) != 0) {
                                        read(key);
                                    } else {
                                        drop(key);
                                    }
                                });
    // A watch id of 0 means the loop did not take the watch; returning lets greeted, with its
    // descriptor and slot, go out of scope unadmitted.
    if (client->watch == 0) {
        return;
    }
    client->fd = std::move(greeted.fd);
    client->slot = std::move(greeted.slot);
    clients_[key] = std::move(client);
    // Greeted means the first message has arrived, so it is read now rather than waiting for
    // another readiness event.
    read(key);  // its first message
}

void ManagerClients::read(int fd) {
    // Reads until the socket would block; the client is looked up afresh each round, so no
    // iterator is held across a drop and the loop ends once the client is gone.
    for (;;) {
        auto it = clients_.find(fd);
        if (it == clients_.end()) {
            return;
        }
        json message;
        switch (protocol::receive(fd, &message)) {
            case protocol::ReceiveResult::wouldBlock:
                return;
            case protocol::ReceiveResult::closed:
                drop(fd);
                return;
            case protocol::ReceiveResult::invalid:
                logger.error("dropped a client that sent a malformed message");
                drop(fd);
                return;
            case protocol::ReceiveResult::ok:
                if (!handleMessage(*it->second, message)) {
                    // Logs the message's type, or ? when it carries no string type.
                    logger.error("dropped a client that sent an unexpected %s message",
                                 protocol::stringField(message, "type").value_or("?").c_str());
                    drop(fd);
                    return;
                }
                break;
        }
    }
}

// An unknown descriptor has no effect, so a second drop of the same client does nothing.
void ManagerClients::drop(int fd) {
    auto it = clients_.find(fd);
    if (it == clients_.end()) {
        return;
    }
    loop_.unwatch(it->second->watch);
    // The request id is copied before erase frees the Client; 0 means no request was submitted on
    // this connection.
    const std::uint64_t request = it->second->request;
    clients_.erase(it);
    if (request != 0) {
        pipeline_.clientGone(request);
    }
}

bool ManagerClients::handleMessage(Client& client, const json& message) {
    const std::string type = *protocol::stringField(message, "type");
    // Only the first activate or deactivate on a connection is accepted, and it needs an
    // identifier; the pipeline's id is kept in client.request so a later replacement answer and a
    // drop refer to this request.
    if (type == "activate" || type == "deactivate") {
        const auto identifier = protocol::stringField(message, "identifier");
        if (client.requested || !identifier) {
            return false;  // one request per connection
        }
        client.requested = true;
        RequestPipeline::Request request;
        request.activation = type == "activate";
        request.identifier = *identifier;
        // The pipeline gets the raw descriptor to answer on; the Client keeps owning it.
        request.clientFd = client.fd.get();
        request.applicationBundle =
            protocol::stringField(message, "applicationBundle").value_or("");
        request.extensionBundle = protocol::stringField(message, "extensionBundle").value_or("");
        request.applicationName = protocol::stringField(message, "applicationName").value_or("");
        client.request = pipeline_.submit(std::move(request));
        return true;
    }
    if (type == "replacementAction") {
        const auto action = protocol::stringField(message, "action");
        // True only for replace or cancel and only if answerReplacement accepts it for
        // client.request, which is still 0 when this connection made no request.
        return action && (*action == "replace" || *action == "cancel") &&
               pipeline_.answerReplacement(client.request, *action == "replace");
    }
    if (type == "list") {
        // The connection stays open after the list, so a client may send further messages.
        protocol::send(client.fd.get(), listState());
        return true;
    }
    if (type == "approve") {
        const auto identifier = protocol::stringField(message, "identifier");
        if (!identifier) {
            return false;
        }
        std::string answer;
        // A refused approval is still answered, with ok false and the pipeline's text, and keeps
        // the connection.
        const bool approved = pipeline_.approve(*identifier, &answer);
        reply(client, approved ? Outcome::done : Outcome::refused, answer);
        return true;
    }
    if (type == "developerMode") {
        const auto enabled = protocol::boolField(message, "enabled");
        if (!enabled) {
            return false;
        }
        developerMode(client, *enabled);
        return true;
    }
    return false;
}

void ManagerClients::reply(Client& client, Outcome outcome, const std::string& message) {
    protocol::send(client.fd.get(),
                   {{"type", "reply"}, {"ok", outcome == Outcome::done}, {"message", message}});
}

// Lists installed extensions first, then the pipeline's waiting ones; an installed extension the
// supervisor has no status for shows stopped or not approved, by the settings alone.
json ManagerClients::listState() const {
    json extensions = json::array();
    for (const auto& [identifier, bundle] : installer_.installed()) {
        json entry = {{"identifier", identifier},
                      {"bundleShortVersion", bundle.properties.bundleShortVersion},
                      {"bundleVersion", bundle.properties.bundleVersion}};
        // What runs, never what should: one the settings do not approve (a
        // corrupt settings file was set aside, say) is not started.
        std::string state = settings_.isApproved(identifier) ? "stopped" : "not approved";
        if (const auto p = supervisor_.status(identifier)) {
            // restarts is reported whenever the supervisor knows the extension, whatever its
            // state.
            entry["restarts"] = p->restarts;
            // A stopping extension is listed as running, with its pid; restarting shows no pid,
            // and stopped keeps the state chosen from the settings.
            switch (p->state) {
                case ExtensionSupervisor::State::running:
                case ExtensionSupervisor::State::stopping:
                    state = "running";
                    entry["pid"] = p->pid;
                    break;
                case ExtensionSupervisor::State::restarting:
                    state = "restarting";
                    break;
                case ExtensionSupervisor::State::stopped:
                    break;
            }
        }
        entry["state"] = state;
        extensions.push_back(std::move(entry));
    }
    // Waiting entries carry only identity, versions and state, never restarts or pid.
    for (const auto& waiting : pipeline_.waiting()) {
        extensions.push_back({{"identifier", waiting.identifier},
                              {"bundleShortVersion", waiting.properties.bundleShortVersion},
                              {"bundleVersion", waiting.properties.bundleVersion},
                              {"state", "waiting for approval"}});
    }
    return {
        {"type", "list"}, {"developerMode", settings_.developerMode()}, {"extensions", extensions}};
}

void ManagerClients::developerMode(Client& client, bool enabled) {
    foundation::Error error;
    // The setting is saved before anything else changes: if saving fails the client gets the error
    // and nothing waiting is approved.
    if (!settings_.setDeveloperMode(enabled, &error)) {
        reply(client, Outcome::refused,
              "cannot record developer mode: " + error.localizedDescription);
        return;
    }
    logger.log(log::Level::defaultLevel, "developer mode %s", enabled ? "on" : "off");
    // The reply goes out before waiting requests are approved, so the client hears of the change
    // first.
    reply(client, Outcome::done, std::string("developer mode ") + (enabled ? "on" : "off"));
    if (enabled) {
        // Developer mode approves what is waiting, too.
        pipeline_.approveAllWaiting();
    }
}

}  // namespace platform::sysext
