#pragma once

#include <functional>
#include <memory>
#include <string>

namespace platform::dispatch {

// Quality of service of a queue's thread. Mapped without privileges:
// userInteractive/userInitiated keep the default nice value, utility runs at
// nice 5 and background at nice 10 with SCHED_IDLE-like batch scheduling.
enum class QoS { userInteractive, userInitiated, defaultQoS, utility, background };

class Queue;
using QueueRef = std::shared_ptr<Queue>;

// A serial queue: one thread with an epoll loop. Work runs in submission order,
// one item at a time; timers of this queue fire on the same thread, so nothing
// that runs on one queue ever overlaps.
//
// Thread rules: every method is callable from any thread. The thread ends when
// the last reference to the queue is dropped (work already submitted runs first).
// Dropped on another thread, the release waits for that work; dropped by the
// queue's own work or timer handler, it does not (the thread finishes alone).
class Queue {
public:
    static QueueRef create(std::string label, QoS qos = QoS::defaultQoS);

    virtual ~Queue() = default;
    virtual const std::string& label() const = 0;
    virtual QoS qos() const = 0;

    // Runs work later on the queue's thread.
    virtual void async(std::function<void()> work) = 0;
    // Runs work on the queue and waits for it; called on the queue itself, it
    // runs the work at once.
    virtual void sync(const std::function<void()>& work) = 0;
    // True on this queue's thread.
    virtual bool isCurrent() const = 0;
};

// Runs work on the queue whose work or timer handler the calling thread is
// running, after the work already waiting there and before that queue's
// thread sleeps again: a way to finish something at the end of the current
// round (several messages of one round sent together, say). False when the
// calling thread runs no queue; the work is then dropped, not run.
bool asyncAtEndOfRound(std::function<void()> work);

// The process's main queue: the main thread's run loop. It runs only while a
// thread runs runMain() or drains it (the host application drains it from its
// Qt event loop, watching wakeupFd()).
QueueRef mainQueue();
// Runs the main queue on the calling thread until stopMain(); returns then.
void runMain();
void stopMain();
// An fd that becomes readable when main-queue work is waiting.
int mainQueueWakeupFd();
// Runs the main-queue work that is waiting, on the calling thread.
void drainMainQueue();

}  // namespace platform::dispatch
