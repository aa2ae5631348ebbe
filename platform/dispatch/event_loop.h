#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/media/unique_fd.h"

struct epoll_event;

namespace platform::dispatch {

// Whether a watch stays after its callback ran.
enum class WatchMode { persistent, oneShot };

// Whether the thread that runs a loop sets its own timer slack (prctl) to the
// smallest slack its timers ask for (setTimerSlack), or keeps the slack it
// has and only records the requests.
enum class TimerSlack { applied, ignored };

// One thread's epoll loop: it watches descriptors, runs timers and runs work
// posted from any thread. Serial queues, the camera service's IO thread and
// the extension manager all run one. An eventfd wakes it for posted work; every
// timer source of a queue adds its own timerfd; timeouts (runAt/runAfter) share
// one timerfd, armed at the earliest deadline of a heap (CLOCK_MONOTONIC,
// TFD_TIMER_ABSTIME), so a round never scans them.
//
// One round runs the descriptors that are ready (timer sources among them) and
// the timeouts that are due, in deadline order, then the work that was waiting
// when the round began, one item at a time, so nothing that runs on one loop
// ever overlaps.
//
// Submission writes the eventfd only when the loop is not already woken, so a
// burst of post() calls costs one wake-up; and work submitted from the loop's
// own thread while run() drives it writes nothing at all: the loop runs it
// before it sleeps again (a completion that hands its result back to its own
// queue costs no syscall).
//
// Watches: a callback runs on the loop's thread with the ready events
// (EPOLLIN, EPOLLOUT, EPOLLHUP, EPOLLERR, ...). The loop reports readiness
// level-triggered: a persistent watch is called again next round while its fd
// stays ready; a one-shot watch is removed before its callback runs (which
// may watch the fd again). unwatch() and cancelTimeout() on the loop's thread
// are final at once: a removed watch whose event is already pending in the
// same round is not called, nor is a cancelled timeout that was due. From
// another thread, a callback already under way may still finish. The fd stays
// the caller's: unwatch it before closing it.
//
// Timeouts run once, on the host clock's time line: CLOCK_MONOTONIC, or the
// virtual time of a VirtualClock while one exists (which then fires them,
// as it fires timer sources, and the loop's timerfd stays disarmed).
//
// Thread rules: run(), runOnce() run on the one thread that drives the loop (a
// queue's own thread, or whichever thread runs or drains the main queue); every
// other method is callable from any thread. Callbacks of watches and timeouts
// run on the driving thread. When run() returns, the watches and timeouts
// left are dropped there too.
class EventLoop {
public:
    // Ready descriptors one round takes from epoll; more wait for the next.
    static constexpr int kMaxEventsPerRound = 32;

    // The kernel may refuse the fds (descriptor limit): nullptr then.
    static std::shared_ptr<EventLoop> create(TimerSlack timerSlack);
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
    // For a loop no thread sleeps on (its epoll fd may be watched by another
    // loop): one look (epoll_wait, no sleep), the callbacks of the ready
    // watches and the due timeouts, then the waiting work, on the calling
    // thread, which stays on its own loop meanwhile (current() does not
    // change, so what a callback posts "at the end of the round" goes to the
    // caller's loop). One caller at a time. Returns the ready descriptors
    // seen (at most kMaxEventsPerRound).
    int runReadyWatches();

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

    using WatchId = std::uint64_t;
    using TimeoutId = std::uint64_t;
    using WatchCallback = std::function<void(std::uint32_t events)>;

    // Watches fd for `events` (EPOLLIN, EPOLLOUT, ...). Returns 0 when the
    // kernel refuses the fd (already watched by this loop, not pollable).
    WatchId watch(int fd, std::uint32_t events, WatchMode mode, WatchCallback callback);
    // New events for a watch (a one-shot watch is armed again); false if the
    // watch is gone.
    bool modifyWatch(WatchId id, std::uint32_t events);
    void unwatch(WatchId id);
    std::size_t watchCount() const;

    // Runs work once at deadlineNanoseconds on the host clock (or in the next
    // round if that has passed). Ties run in the order they were added.
    TimeoutId runAt(std::uint64_t deadlineNanoseconds, std::function<void()> work);
    TimeoutId runAfter(std::chrono::nanoseconds delay, std::function<void()> work);
    // False when it has run or was cancelled already.
    bool cancelTimeout(TimeoutId id);

    // Virtual clock. The earliest deadline of a live timeout, if any.
    std::optional<std::uint64_t> nextTimeoutDeadline() const;
    // Runs the timeouts that are due (on the loop's thread, in its next round).
    void fireDueTimeouts();
    // The clock moved to another time line: every deadline moves by `offset`.
    void moveTimeoutsToTimeline(std::int64_t offset);

    // The timer slack a timer asks of the loop's thread; the thread uses the
    // smallest one (applied by the thread itself, before it next sleeps) when
    // the loop was created with TimerSlack::applied.
    void setTimerSlack(std::uint64_t id, std::uint64_t slackNanoseconds);
    void clearTimerSlack(std::uint64_t id);

private:
    EventLoop(UniqueFD epoll, UniqueFD wake, UniqueFD timerFd, TimerSlack timerSlack);

    struct Watch;
    struct Timeout {
        std::uint64_t deadline;
        TimeoutId id;  // also the order of adding
    };

    void runWaitingWork();
    void runWatch(std::uint64_t id, std::uint32_t events);
    // Runs what epoll reported: due timeouts and watches. True when the
    // wake-up descriptor was among them (work was submitted).
    bool handleEvents(const ::epoll_event* events, int count);
    void runDueTimeouts();
    // Arms timerFd_ at the earliest live deadline (or disarms it).
    void armTimeoutsLocked();
    void dropWatchesAndTimeouts();
    void applyTimerSlack();
    void signalLocked();
    bool idleLocked() const { return work_.empty() && !running_; }
    void setRunning(bool running);

    const UniqueFD epoll_;
    const UniqueFD wake_;
    const UniqueFD timerFd_;  // the earliest timeout
    const bool appliesTimerSlack_;

    mutable std::mutex mutex_;
    std::condition_variable idleChanged_;
    std::deque<std::function<void()>> work_;
    std::map<WatchId, std::shared_ptr<Watch>> watches_;
    WatchId nextWatchId_ = 2;  // 0 and 1: the eventfd and timerFd_
    // Min-heap on (deadline, id); a cancelled timeout stays in it until it
    // comes to the top or the heap is compacted, and is skipped.
    std::vector<Timeout> timeoutHeap_;
    std::map<TimeoutId, std::function<void()>> timeouts_;
    TimeoutId nextTimeoutId_ = 1;
    std::uint64_t armedDeadline_ = 0;  // 0: timerFd_ disarmed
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
