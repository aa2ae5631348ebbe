#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "platform/media/unique_fd.h"

namespace platform::dispatch {

class TimerCore;

// The epoll loop behind a queue: an eventfd wakes it for submitted work, and
// every timer of the queue adds its own timerfd. One round of the loop runs the
// timers that expired and the work that was waiting when the round began, one
// item at a time, so nothing that runs on one loop ever overlaps.
//
// Submission writes the eventfd only when the loop is not already woken, so a
// burst of async() calls costs one wake-up; and work submitted from the loop's
// own thread while run() drives it writes nothing at all: the loop runs it
// before it sleeps again (a completion that hands its result back to its own
// queue costs no syscall).
//
// Thread rules: run(), runOnce() run on the one thread that drives the loop (a
// queue's own thread, or whichever thread runs or drains the main queue); every
// other method is callable from any thread.
class EventLoop {
public:
    // The kernel may refuse the fds (descriptor limit): nullptr then.
    static std::shared_ptr<EventLoop> create(bool appliesTimerSlack);
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Queues work; false once the loop has exited (the work is not run).
    bool post(std::function<void()> work);
    // Wakes a runOnce() that is waiting, without submitting work.
    void wake();

    // Runs rounds until requestStop(), then returns once the work submitted so
    // far has run.
    void run();
    void requestStop();
    // One round: waits up to timeoutMs (-1: forever) for events, then runs them.
    void runOnce(int timeoutMs);

    // The loop the calling thread is driving, or nullptr.
    static EventLoop* current();
    // True while the calling thread is driving this loop.
    bool isCurrent() const;
    bool isIdle() const;
    // Blocks until nothing waits or runs on the loop. Returns whether it found
    // the loop busy (false at once on the loop's own thread).
    bool waitIdle();

    // The epoll fd: readable whenever a round would have something to do.
    int pollFd() const { return epoll_.get(); }

    // Timers: the loop holds them weakly and finds them by id, so a timer that
    // dies while its expiry is in flight is simply skipped.
    bool addTimer(std::uint64_t id, int fd, std::weak_ptr<TimerCore> timer);
    void removeTimer(std::uint64_t id, int fd);
    // The timer slack a timer asks of the loop's thread; the thread uses the
    // smallest one (applied by the thread itself, before it next sleeps).
    void setTimerSlack(std::uint64_t id, std::uint64_t slackNanoseconds);

private:
    EventLoop(UniqueFD epoll, UniqueFD wake, bool appliesTimerSlack);

    void runWaitingWork();
    void runTimer(std::uint64_t id);
    void applyTimerSlack();
    void signalLocked();
    bool idleLocked() const { return work_.empty() && !running_; }
    void setRunning(bool running);

    const UniqueFD epoll_;
    const UniqueFD wake_;
    const bool appliesTimerSlack_;

    mutable std::mutex mutex_;
    std::condition_variable idleChanged_;
    std::deque<std::function<void()>> work_;
    std::map<std::uint64_t, std::weak_ptr<TimerCore>> timers_;
    std::map<std::uint64_t, std::uint64_t> slackRequests_;
    bool wakePending_ = false;
    bool localWork_ = false;  // work posted from the loop's own thread, no eventfd written
    bool drivenByRun_ = false;
    bool running_ = false;
    bool stopping_ = false;
    bool exited_ = false;
    int idleWaiters_ = 0;
    std::atomic<bool> slackChanged_{false};

    // Thread that drives the loop only.
    std::uint64_t defaultSlack_ = 0;
    std::uint64_t appliedSlack_ = 0;
};

}  // namespace platform::dispatch
