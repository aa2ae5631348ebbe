#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/cmio/wire/io_loop.h"
#include "platform/cmio/wire/socket_server.h"
#include "platform/media/status.h"
#include "platform/media/unique_fd.h"

namespace platform::cmio {

class Connections;
struct ServiceConnection;

// The camera's words for the shared admission (wire::SocketServer), which
// does the work: this user only (SO_PEERCRED, read at accept), the hello
// deadline (kHelloDeadline), a room of its own for connections yet to say
// hello (kMaxWaitingForHello: the oldest silent one gives way to a new one,
// so silent connections never take the room of working clients) and the
// client limit (kMaxClients). What this adapter adds: a silent connection
// hears "no hello in time" before it is closed, a connection that said hello
// is handed to the service, and one beyond the client limit is refused at
// hello, in the reply, with the words that say why.
//
// Thread rules: IO thread, but for the constructor; pendingCount() and
// statistics() on any thread once start() has returned.
class ClientAdmission {
public:
    // Hands each connection that said something to `adopt`.
    ClientAdmission(Connections& connections, UniqueFD listener,
                    wire::SocketServer::GreetingHandler adopt);
    ~ClientAdmission();

    // Starts accepting on the loop; stop() closes the connections yet to
    // say hello and accepts no more.
    void start(wire::IoLoop& loop);
    void stop();
    bool isListening() const { return started_; }

    // A connection said hello: kNoErr when there is room for one more
    // client, else the status and the words to refuse it with.
    OSStatus roomForClient(const ServiceConnection& connection, std::string* refusal);

    // Connections accepted that have not said anything yet.
    std::size_t pendingCount() const;
    wire::SocketServer::Statistics statistics() const;

private:
    // Says why to a connection whose hello is overdue, right before the
    // server closes it.
    void sayNoHelloInTime(int fd);

    Connections& connections_;
    const wire::SocketServer::GreetingHandler adopt_;
    UniqueFD listener_;  // until start()
    bool started_ = false;
    std::unique_ptr<wire::SocketServer> server_;
};

}  // namespace platform::cmio
