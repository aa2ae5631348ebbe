#include "platform/dispatch/loop_queue.h"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace platform::dispatch {

LoopQueue::LoopQueue(std::string label, QoS qos, std::shared_ptr<EventLoop> loop)
    : label_(std::move(label)), qos_(qos), loop_(std::move(loop)) {}

void LoopQueue::async(std::function<void()> work) {
    loop_->post(std::move(work));
}

void LoopQueue::sync(const std::function<void()>& work) {
    if (isCurrent()) {
        work();
        return;
    }
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    const bool posted = loop_->post([&] {
        work();
        // Notify under the lock: the waiter's stack frame (mutex, condition)
        // may vanish as soon as it sees done.
        std::lock_guard lock(mutex);
        done = true;
        finished.notify_one();
    });
    if (!posted) {
        return;
    }
    std::unique_lock lock(mutex);
    finished.wait(lock, [&] { return done; });
}

bool LoopQueue::isCurrent() const {
    return loop_->isCurrent();
}

bool asyncAtEndOfRound(std::function<void()> work) {
    EventLoop* const loop = EventLoop::current();
    // Posted on the loop's own thread: it runs after what was posted before
    // it and before the loop sleeps again, with no wake-up.
    return loop != nullptr && loop->post(std::move(work));
}

bool LoopQueue::settle() {
    return loop_->waitIdle();
}

}  // namespace platform::dispatch
