#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/event_loop.h"
#include "platform/log/log.h"
#include "platform/media/unique_fd.h"

namespace platform::cmio::wire {

// The admission half of a Unix-socket server, shared by the camera service
// and the extension manager: it accepts connections on a listening socket,
// refuses peers of another user (SO_PEERCRED, read at accept) and holds each
// new connection apart, as "pending", until it sends its first message. Then
// the connection is handed to the owner, which reads that message itself.
//
// Room: pending connections live in a pool of their own (maxPending) and
// only greeted clients count against maxClients, so connections that never
// speak cannot take the places of clients that do. When the pool is full, a
// new connection takes the place of the oldest pending one that has nothing
// to read (one that has a message waiting is handed over instead: it spoke,
// the service just had not read it yet). A pending connection that says
// nothing within firstMessageDeadline is closed. A connection handed over
// while maxClients clients are in is handed over without a slot: the owner
// refuses it in its own protocol (so the peer hears why) and drops it.
//
// Refusals and closed silent connections are logged once per burst, by kind
// (another user, a failed peer check, no fds, no room, silent past the
// deadline, evicted, refused by the owner): the first one at once, then one
// line with a count per kBurstWindow while they keep coming, so a flood
// cannot grow the log without bound.
//
// Thread rules: create, every method and the destructor on the loop's thread;
// the greeting handler runs there too. clientCount(), pendingCount() and
// statistics() may be read on any thread. A ClientSlot may be dropped on any
// thread.
class SocketServer {
public:
    static constexpr std::chrono::seconds kBurstWindow{2};
    // Accepted per wake-up: the loop reads the pending connections and the
    // clients between two batches of a flood.
    static constexpr int kAcceptsPerRound = 16;

    struct Options {
        std::size_t maxClients = 64;
        std::size_t maxPending = 16;
        std::chrono::milliseconds firstMessageDeadline{2000};
        // A further check of a peer of this user: why it is refused, or
        // nothing to accept it.
        std::function<std::optional<std::string>(const ucred& peer)> checkPeer;
        // Called with the fd of a connection whose first message is overdue,
        // right before it is closed: the owner may say why in its protocol.
        std::function<void(int fd)> onFirstMessageOverdue;
    };

    // Counts one greeted client while it lives; empty when there was no room.
    class ClientSlot {
    public:
        ClientSlot() = default;
        explicit ClientSlot(std::shared_ptr<std::atomic<std::size_t>> count);
        ~ClientSlot();
        ClientSlot(ClientSlot&& other) noexcept = default;
        ClientSlot& operator=(ClientSlot&& other) noexcept;
        explicit operator bool() const { return count_ != nullptr; }

    private:
        std::shared_ptr<std::atomic<std::size_t>> count_;
    };

    struct Greeted {
        UniqueFD fd;  // non-blocking, close-on-exec; its first message waits unread
        ucred peer{};
        ClientSlot slot;
    };
    using GreetingHandler = std::function<void(Greeted greeted)>;

    struct Statistics {
        std::uint64_t accepted = 0;
        std::uint64_t refused = 0;   // other user, peer check, no fds, no room
        std::uint64_t evicted = 0;   // pending, gave way to a newer connection
        std::uint64_t timedOut = 0;  // pending, silent past the deadline
        std::uint64_t greeted = 0;
    };

    // Watches listener (listening, non-blocking) on loop. The logger must
    // outlive the server.
    static std::unique_ptr<SocketServer> create(dispatch::EventLoop& loop, UniqueFD listener,
                                                Options options, GreetingHandler onGreeted,
                                                const log::Logger& logger);
    ~SocketServer();
    SocketServer(const SocketServer&) = delete;
    SocketServer& operator=(const SocketServer&) = delete;

    // Stops accepting; closes the pending connections (the clients handed
    // over are the owner's).
    void stop();

    int listenerFd() const { return listener_.get(); }
    std::size_t clientCount() const { return clientCount_->load(); }
    std::size_t pendingCount() const { return pendingCount_.load(); }
    Statistics statistics() const;

    // The owner refused a connection for a reason of its own (a full house
    // at the first message, say): counted and logged with the others.
    void noteRefusal(const std::string& what);

private:
    struct Pending {
        UniqueFD fd;
        ucred peer{};
        dispatch::EventLoop::WatchId watch = 0;
        dispatch::EventLoop::TimeoutId deadline = 0;
    };
    using PendingList = std::list<Pending>;

    SocketServer(dispatch::EventLoop& loop, UniqueFD listener, Options options,
                 GreetingHandler onGreeted, const log::Logger& logger);

    void onAcceptable();
    bool makeRoom();
    void greet(PendingList::iterator it);
    void close(PendingList::iterator it);
    enum class Kind { otherUser, peerCheck, noFds, noRoom, silent, evicted, owner, count };
    struct Burst {
        bool open = false;
        std::uint64_t more = 0;  // since the last line
        std::string last;
        dispatch::EventLoop::TimeoutId window = 0;
    };
    void logBurst(Kind kind, std::string what);
    void onBurstWindowEnd(Kind kind);

    dispatch::EventLoop& loop_;
    UniqueFD listener_;
    UniqueFD reserveFd_;  // given up to refuse a peer when fds run out
    const Options options_;
    const GreetingHandler onGreeted_;
    const log::Logger& logger_;
    dispatch::EventLoop::WatchId listenWatch_ = 0;
    PendingList pending_;  // oldest first
    const std::shared_ptr<std::atomic<std::size_t>> clientCount_;
    std::atomic<std::size_t> pendingCount_{0};  // pending_.size(), for other threads
    struct Counters {
        std::atomic<std::uint64_t> accepted{0};
        std::atomic<std::uint64_t> refused{0};
        std::atomic<std::uint64_t> evicted{0};
        std::atomic<std::uint64_t> timedOut{0};
        std::atomic<std::uint64_t> greeted{0};
    };
    Counters statistics_;
    Burst bursts_[static_cast<int>(Kind::count)];
};

}  // namespace platform::cmio::wire
