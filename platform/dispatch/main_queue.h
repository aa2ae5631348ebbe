#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>

#include "platform/dispatch/loop_queue.h"

namespace platform::dispatch {

// The process's main queue: a loop without a thread of its own. It runs on the
// thread that calls runMain(), or in pieces on the thread that drains it when
// its epoll fd (mainQueueWakeupFd()) turns readable; timers of the main queue
// add their timerfds to that same epoll set, so watching the one fd covers
// them too.
//
// "The main thread" is the thread that runs or drains the queue right now, and
// otherwise the last one that did (at first, the process's initial thread):
// sync() from it runs the work at once instead of waiting for itself.
// A stopMain() that comes before runMain() is kept: runMain() then returns at
// once, so a test may start the loop on another thread without a race.
// The main thread's timer slack is left alone (it belongs to the application's
// own event loop).
//
// Thread rules: callable from any thread; run() and drain() on the thread that
// is to be the main thread.
class MainQueue final : public LoopQueue {
public:
    // Lives for the process: queues and timers may still refer to it while
    // static objects are being destroyed.
    static const std::shared_ptr<MainQueue>& instance();

    explicit MainQueue(std::shared_ptr<EventLoop> loop);

    bool isCurrent() const override;
    bool settle() override;

    void run();
    void stop();
    void drain();

private:
    std::atomic<pid_t> ownerThread_;
    std::atomic<int> runners_{0};
    std::atomic<bool> stopRequested_{false};
};

}  // namespace platform::dispatch
