/*
 * Admits connections on a listening socket, all on the loop's thread. onAcceptable accepts up to
 * kAcceptsPerRound per wake-up and refuses by uid, by the optional checkPeer or for lack of room.
 * It keeps the rest in pending_, each with a one-shot read watch and a first-message deadline.
 * Whichever of greet, the deadline, eviction or stop comes first removes the entry through close,
 * which drops both its watch and its timeout. greet hands the fd to the owner, with a ClientSlot
 * tied to the shared clientCount_ while fewer than maxClients are in, and logBurst rate-limits
 * every refusal line per Kind.
 */
#include "platform/cmio/wire/socket_server.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace platform::cmio::wire {

namespace {

// True when a message (or the end of the stream) waits on fd.
bool hasSomethingToRead(int fd) {
    char byte = 0;
    // MSG_PEEK leaves the byte queued for the owner. A return of 0 (peer shut down) and any error
    // other than EAGAIN also count as readable, so such a connection is handed over and the owner
    // meets the end or the error itself.
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

}  // namespace

SocketServer::ClientSlot::ClientSlot(std::shared_ptr<std::atomic<std::size_t>> count)
    : count_(std::move(count)) {
    // The count rises once per constructed slot and falls in the destructor or move-assignment. A
    // moved-from slot holds a null count_, so the defaulted move constructor never causes a second
    // decrement.
    count_->fetch_add(1);
}

SocketServer::ClientSlot::~ClientSlot() {
    if (count_) {
        count_->fetch_sub(1);
    }
}

SocketServer::ClientSlot& SocketServer::ClientSlot::operator=(ClientSlot&& other) noexcept {
    if (this != &other) {
        // Releases this slot's own count before taking over the other's; the moved-from pointer is
        // left null, so each count falls exactly once.
        if (count_) {
            count_->fetch_sub(1);
        }
        count_ = std::move(other.count_);
    }
    return *this;
}

std::unique_ptr<SocketServer> SocketServer::create(dispatch::EventLoop& loop, UniqueFD listener,
                                                   Options options, GreetingHandler onGreeted,
                                                   const log::Logger& logger) {
    std::unique_ptr<SocketServer> server(new SocketServer(
        loop, std::move(listener), std::move(options), std::move(onGreeted), logger));
    server->listenWatch_ =
        loop.watch(server->listener_.get(), EPOLLIN, dispatch::WatchMode::persistent,
                   [raw = server.get()](std::uint32_t) { raw->onAcceptable(); });
    // Returning here destroys the server; its destructor's stop() finds listenWatch_ at 0 and has
    // no pending entries to close.
    if (server->listenWatch_ == 0) {
        logger.error("cannot watch the listening socket: %s", std::strerror(errno));
        return nullptr;
    }
    return server;
}

SocketServer::SocketServer(dispatch::EventLoop& loop, UniqueFD listener, Options options,
                           GreetingHandler onGreeted, const log::Logger& logger)
    : loop_(loop),
      listener_(std::move(listener)),
      reserveFd_(::open("/dev/null", O_RDONLY | O_CLOEXEC)),
      options_(std::move(options)),
      onGreeted_(std::move(onGreeted)),
      logger_(logger),
      clientCount_(std::make_shared<std::atomic<std::size_t>>(0)) {}

SocketServer::~SocketServer() {
    stop();
    // Burst windows may still be scheduled; cancelling them keeps onBurstWindowEnd from running on
    // a destroyed server.
    for (const Burst& burst : bursts_) {
        loop_.cancelTimeout(burst.window);
    }
}

void SocketServer::stop() {
    if (listenWatch_ != 0) {
        loop_.unwatch(listenWatch_);
        listenWatch_ = 0;
    }
    // close erases the entry, so begin() moves on each time until the list is empty.
    while (!pending_.empty()) {
        close(pending_.begin());
    }
}

void SocketServer::onAcceptable() {
    for (int i = 0; i < kAcceptsPerRound; ++i) {
        UniqueFD fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd) {
            // Without a reserve fd (its reopen failed), the round ends and the next wake-up tries
            // again.
            if ((errno == EMFILE || errno == ENFILE) && reserveFd_) {
                // Out of fds: take the waiting connection with the reserve
                // fd and close it, or the listener would wake the loop
                // forever.
                reserveFd_.reset();
                UniqueFD refused(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                const bool tookOne = refused.isValid();
                refused.reset();
                reserveFd_ = UniqueFD(::open("/dev/null", O_RDONLY | O_CLOEXEC));
                if (tookOne) {
                    statistics_.refused += 1;
                    logBurst(Kind::noFds,
                             "refused a connection: this process has no file descriptors left");
                    continue;
                }
            }
            return;
        }
        ucred peer{};
        socklen_t length = sizeof peer;
        // A failed getsockopt is refused just like a peer of another uid.
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
            peer.uid != ::getuid()) {
            statistics_.refused += 1;
            logBurst(Kind::otherUser, "refused a connection from uid " + std::to_string(peer.uid) +
                                          ": only uid " + std::to_string(::getuid()) +
                                          " may connect");
            continue;
        }
        if (options_.checkPeer) {
            if (const auto reason = options_.checkPeer(peer)) {
                statistics_.refused += 1;
                logBurst(Kind::peerCheck, "refused a connection: " + *reason);
                continue;
            }
        }
        // makeRoom looks only at the oldest entry and frees it either way, so pending_ never grows
        // past maxPending. It returns false only on an empty list, which happens when maxPending
        // is 0.
        if (pending_.size() >= options_.maxPending && !makeRoom()) {
            statistics_.refused += 1;
            logBurst(Kind::noRoom, "refused a connection: no room for another one");
            continue;
        }
        statistics_.accepted += 1;
        // std::list iterators survive other inserts and erasures, so both callbacks can hold it
        // until close erases the entry and cancels them.
        pending_.push_back(Pending{std::move(fd), peer, 0, 0});
        pendingCount_.store(pending_.size());
        const auto it = std::prev(pending_.end());
        it->watch = loop_.watch(it->fd.get(), EPOLLIN, dispatch::WatchMode::oneShot,
                                [this, it](std::uint32_t) { greet(it); });
        it->deadline = loop_.runAfter(options_.firstMessageDeadline, [this, it] {
            // Cleared because this timeout is already running, so close does not cancel it.
            it->deadline = 0;
            statistics_.timedOut += 1;
            if (options_.onFirstMessageOverdue) {
                options_.onFirstMessageOverdue(it->fd.get());
            }
            logBurst(Kind::silent, "closed a connection that sent nothing for " +
                                       std::to_string(options_.firstMessageDeadline.count()) +
                                       " ms");
            close(it);
        });
        // A failed watch closes the entry at once, which also cancels the deadline set just above.
        if (it->watch == 0) {
            close(it);
        }
    }
}

bool SocketServer::makeRoom() {
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (hasSomethingToRead(it->fd.get())) {
            // It spoke; this loop just has not read it yet.
            greet(it);
            return true;
        }
        statistics_.evicted += 1;
        logBurst(Kind::evicted,
                 "closed a connection that sent nothing yet: a newer one needed its room");
        close(it);
        return true;
    }
    return false;
}

void SocketServer::greet(PendingList::iterator it) {
    Greeted greeted;
    // The fd is moved out first, so erasing the entry in close does not close the connection.
    greeted.fd = std::move(it->fd);
    greeted.peer = it->peer;
    // Only while fewer than maxClients slots live; otherwise greeted.slot stays empty and converts
    // to false.
    if (clientCount_->load() < options_.maxClients) {
        greeted.slot = ClientSlot(clientCount_);
    }
    close(it);
    statistics_.greeted += 1;
    onGreeted_(std::move(greeted));
}

void SocketServer::close(PendingList::iterator it) {
    loop_.unwatch(it->watch);
    loop_.cancelTimeout(it->deadline);
    pending_.erase(it);
    pendingCount_.store(pending_.size());
}

SocketServer::Statistics SocketServer::statistics() const {
    Statistics s;
    s.accepted = statistics_.accepted.load();
    s.refused = statistics_.refused.load();
    s.evicted = statistics_.evicted.load();
    s.timedOut = statistics_.timedOut.load();
    s.greeted = statistics_.greeted.load();
    return s;
}

void SocketServer::noteRefusal(const std::string& what) {
    statistics_.refused += 1;
    logBurst(Kind::owner, what);
}

void SocketServer::logBurst(Kind kind, std::string what) {
    // Kind indexes bursts_, sized by Kind::count.
    Burst& burst = bursts_[static_cast<int>(kind)];
    // With three refusals of one kind within 2 s, the first is logged at once and the other two
    // are counted. When the window ends, one line says "2 more in 2 s" and a new window opens. A
    // window that ends with nothing counted closes the burst.
    if (!burst.open) {
        logger_.error("%s", what.c_str());
        burst.open = true;
        burst.more = 0;
        burst.window = loop_.runAfter(kBurstWindow, [this, kind] { onBurstWindowEnd(kind); });
        return;
    }
    burst.more += 1;
    burst.last = std::move(what);
}

void SocketServer::onBurstWindowEnd(Kind kind) {
    Burst& burst = bursts_[static_cast<int>(kind)];
    burst.window = 0;
    if (burst.more == 0) {
        burst.open = false;  // quiet: the next one is logged at once
        return;
    }
    logger_.error("%llu more in %lld s like this one: %s",
                  static_cast<unsigned long long>(burst.more),
                  static_cast<long long>(kBurstWindow.count()), burst.last.c_str());
    burst.more = 0;
    burst.window = loop_.runAfter(kBurstWindow, [this, kind] { onBurstWindowEnd(kind); });
}

}  // namespace platform::cmio::wire
