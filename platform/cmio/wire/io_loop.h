#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "platform/dispatch/event_loop.h"

namespace platform::cmio::wire {

// A thread running a dispatch::EventLoop: it watches fds (level-triggered,
// persistent), runs posted work, and has the loop's timeouts too. Watches are
// keyed by fd here, for the users that keep an fd per peer.
//
// Thread rules: post(), sync() and eventLoop() are callable from any thread;
// watch()/modify()/unwatch() only on the loop's own thread (post them there).
// The destructor stops the thread after the work already posted (the watches
// left are dropped on the loop's thread); called on the loop's own thread
// (its last owner let go from a callback) it lets the thread finish on its
// own, which is safe because the thread keeps the loop alive itself.
class IoLoop {
public:
    // events: EPOLLIN etc.; the callback gets the ready events.
    using Watcher = std::function<void(std::uint32_t events)>;

    explicit IoLoop(std::string name);
    ~IoLoop();
    IoLoop(const IoLoop&) = delete;
    IoLoop& operator=(const IoLoop&) = delete;

    void post(std::function<void()> work);
    bool isCurrent() const;
    // Runs work on the loop and waits for it (inline when on the loop).
    void sync(const std::function<void()>& work);

    void watch(int fd, std::uint32_t events, Watcher watcher);
    void modify(int fd, std::uint32_t events);
    void unwatch(int fd);

    // The loop itself, for timeouts and for users that keep watch ids.
    dispatch::EventLoop& eventLoop() const { return *loop_; }

private:
    const std::shared_ptr<dispatch::EventLoop> loop_;
    std::map<int, dispatch::EventLoop::WatchId> watches_;  // loop thread only
    std::thread thread_;
};

}  // namespace platform::cmio::wire
