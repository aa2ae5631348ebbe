#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/cmio/wire/socket_server.h"
#include "platform/dispatch/event_loop.h"
#include "platform/media/unique_fd.h"
#include "platform/sysext/daemon/extension_installer.h"
#include "platform/sysext/daemon/extension_settings.h"
#include "platform/sysext/daemon/extension_supervisor.h"
#include "platform/sysext/daemon/request_pipeline.h"

namespace platform::sysext {

// The manager's clients: connections admitted by a cmio::wire::SocketServer
// on the manager's loop (same user, not an extension nor one of its
// processes: extension_peer_check.h), read on that loop, and their protocol
// messages (manager_protocol.h): activation and deactivation requests and
// the replacement answer go to the request pipeline; list, approve and
// developer mode are answered here. One request per connection; a message
// that is malformed or out of place ends the connection.
//
// Thread rules: every method on the loop's thread.
class ManagerClients {
public:
    static constexpr std::size_t kMaxClients = 64;
    // Connections that have not sent their first message yet, apart from
    // the clients: the oldest silent one gives way to a new one.
    static constexpr std::size_t kMaxPending = 16;

    ManagerClients(dispatch::EventLoop& loop, RequestPipeline& pipeline,
                   const ExtensionSupervisor& supervisor, const ExtensionInstaller& installer,
                   ExtensionSettings& settings);
    ~ManagerClients();
    ManagerClients(const ManagerClients&) = delete;
    ManagerClients& operator=(const ManagerClients&) = delete;

    // Serves clients on listener (listening, non-blocking).
    bool listen(UniqueFD listener, std::chrono::milliseconds firstMessageDeadline);
    // Accepts no more connections.
    void stop();
    // Whether any connection is open: a client, or one that has not sent
    // its first message yet.
    bool hasConnections() const;
    // The listening socket (while listen() holds it), for the idle exit.
    int listenerFd() const;

private:
    struct Client {
        UniqueFD fd;
        bool requested = false;     // one request per connection
        std::uint64_t request = 0;  // the pipeline's id of a request under way
        dispatch::EventLoop::WatchId watch = 0;
        cmio::wire::SocketServer::ClientSlot slot;
    };

    void admit(cmio::wire::SocketServer::Greeted greeted);
    void read(int fd);
    void drop(int fd);
    bool handleMessage(Client& client, const nlohmann::json& message);
    // A control command's answer: done (ok) or refused, with what to tell.
    enum class Outcome { done, refused };
    void reply(Client& client, Outcome outcome, const std::string& message);
    nlohmann::json listState() const;
    void developerMode(Client& client, bool enabled);

    dispatch::EventLoop& loop_;
    RequestPipeline& pipeline_;
    const ExtensionSupervisor& supervisor_;
    const ExtensionInstaller& installer_;
    ExtensionSettings& settings_;
    std::unique_ptr<cmio::wire::SocketServer> server_;
    std::map<int, std::unique_ptr<Client>> clients_;
};

}  // namespace platform::sysext
