#include "platform/dispatch/main_queue.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace platform::dispatch {

const std::shared_ptr<MainQueue>& MainQueue::instance() {
    static const auto* const queue = [] {
        std::shared_ptr<EventLoop> loop = EventLoop::create(TimerSlack::ignored);
        if (loop == nullptr) {
            std::fprintf(stderr, "platform::dispatch: cannot create the main queue\n");
            std::abort();
        }
        return new std::shared_ptr<MainQueue>(std::make_shared<MainQueue>(std::move(loop)));
    }();
    return *queue;
}

namespace {

// Made while the process starts, not at first use: its two fds then belong to
// the process from the beginning, like stdin, rather than to whichever code
// happened to touch the main queue first (the test runner counts fds).
[[maybe_unused]] const bool mainQueueReady = (MainQueue::instance(), true);

}  // namespace

MainQueue::MainQueue(std::shared_ptr<EventLoop> loop)
    : LoopQueue("main-thread", QoS::userInteractive, std::move(loop)), ownerThread_(getpid()) {}

bool MainQueue::isCurrent() const {
    return loop().isCurrent() || ownerThread_.load(std::memory_order_acquire) == gettid();
}

void MainQueue::run() {
    const pid_t previous = ownerThread_.exchange(gettid(), std::memory_order_acq_rel);
    runners_.fetch_add(1, std::memory_order_acq_rel);
    while (!stopRequested_.exchange(false, std::memory_order_acq_rel)) {
        loop().runOnce(-1);
    }
    runners_.fetch_sub(1, std::memory_order_acq_rel);
    ownerThread_.store(previous, std::memory_order_release);
}

void MainQueue::stop() {
    stopRequested_.store(true, std::memory_order_release);
    loop().wake();
}

void MainQueue::drain() {
    const pid_t previous = ownerThread_.exchange(gettid(), std::memory_order_acq_rel);
    loop().runOnce(0);
    ownerThread_.store(previous, std::memory_order_release);
}

bool MainQueue::settle() {
    if (runners_.load(std::memory_order_acquire) > 0) {
        return loop().waitIdle();
    }
    // Nobody runs the main queue: the caller (a test advancing the virtual
    // clock) becomes the main thread for as long as work is waiting.
    bool busy = false;
    while (!loop().isIdle()) {
        drain();
        busy = true;
    }
    return busy;
}

QueueRef mainQueue() {
    return MainQueue::instance();
}

void runMain() {
    MainQueue::instance()->run();
}

void stopMain() {
    MainQueue::instance()->stop();
}

int mainQueueWakeupFd() {
    return MainQueue::instance()->loop().pollFd();
}

void drainMainQueue() {
    MainQueue::instance()->drain();
}

}  // namespace platform::dispatch
