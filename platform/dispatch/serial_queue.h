#pragma once

#include <memory>
#include <string>
#include <thread>

#include "platform/dispatch/loop_queue.h"

namespace platform::dispatch {

// A queue with a thread of its own, made by Queue::create().
//
// The thread holds the loop, not the queue: dropping the last reference asks
// the loop to stop, and the thread exits once the work submitted so far has
// run. From another thread the destructor waits for that (so the queue's work
// is over when the last reference is gone). On the queue's own thread (work or
// a timer handler that owned the last reference) it cannot wait for itself and
// detaches the thread, which finishes on its own and closes the fds.
//
// The thread is named after the label (the last dot-separated components that
// fit in the kernel's 15 characters, e.g. "camera.stream") and runs with the
// queue's QoS: setpriority() on the thread, nice 0 for userInteractive,
// userInitiated and defaultQoS (kept at the inherited value when the process
// may not lower it), nice 5 for utility, nice 10 plus SCHED_BATCH for
// background. Raising nice and choosing SCHED_BATCH need no privilege.
//
// Thread rules: callable from any thread.
class SerialQueue final : public LoopQueue {
public:
    SerialQueue(std::string label, QoS qos, std::shared_ptr<EventLoop> loop);
    ~SerialQueue() override;

    // The name a queue thread gets for a label.
    static std::string threadName(const std::string& label);

private:
    std::thread thread_;
};

}  // namespace platform::dispatch
