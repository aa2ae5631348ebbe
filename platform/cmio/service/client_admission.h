#pragma once

#include <memory>
#include <string>

#include "platform/cmio/wire/io_loop.h"
#include "platform/media/status.h"
#include "platform/media/unique_fd.h"

namespace platform::cmio {

class ProviderService;
struct ServiceConnection;

// Who may connect to the camera and stay: the listening socket, the peer's
// uid (SO_PEERCRED, read at accept: only this user), the hello deadline
// (kHelloDeadline), the room for connections yet to say hello
// (kMaxWaitingForHello: the oldest gives way to a new one, so silent
// connections never take the room of working clients), and the client
// limit (kMaxClients, checked at hello, when a refusal can say why).
//
// Thread rules: IO thread, but for the constructor.
class ClientAdmission {
public:
    ClientAdmission(ProviderService& service, UniqueFD listener);

    int listenerFd() const { return listener_.get(); }
    // Starts and stops watching the listener and the hello deadlines.
    void watch(wire::IoLoop& loop);
    void unwatch(wire::IoLoop& loop);

    // A connection said hello: kNoErr when there is room for one more
    // client, else the status and the words to refuse it with.
    OSStatus roomForClient(std::string* refusal);
    // Arms the timer for the earliest hello deadline, or disarms it.
    void armHelloTimer();

private:
    void onAccept();
    // Closes the connections whose hello is overdue; re-arms the timer.
    void onHelloTimer();

    ProviderService& service_;
    UniqueFD listener_;
    UniqueFD reserveFd_;   // given up to refuse a client when fds run out
    UniqueFD helloTimer_;  // timerfd: the next hello deadline
};

}  // namespace platform::cmio
