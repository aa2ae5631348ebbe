#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/dispatch/loop_queue.h"
#include "platform/media/unique_fd.h"

namespace platform::dispatch {

// The state of one timer source, shared by its handle (TimerSource), its
// queue's loop (which finds it by id when the timerfd expires) and the timer
// registry (through which a VirtualClock drives it).
//
// Deadlines lie on a grid: start + round(k x interval) for k = 0, 1, 2, ...
// After an expiry the next deadline is the first grid point later than the
// clock, so expirations missed while the queue was busy collapse into the one
// handler call, and the timer stays in phase with its start. With the real
// clock the timerfd is armed at that absolute deadline (CLOCK_MONOTONIC,
// TFD_TIMER_ABSTIME), repeating by the interval rounded to a nanosecond, so a
// tick costs one read and no re-arming; the timerfd is armed again only when
// its own grid has drifted from ours by more than a microsecond (once every
// minute or two at 90 Hz) or the timer changed. With a virtual clock it stays
// disarmed and the clock fires the timer through fireVirtual().
//
// Timer slack: the queue's thread asks the kernel for the smallest slack that
// its timers want: a strict timer its leeway, any other ten times its leeway
// (at least 1 ns). The kernel honours the slack for the thread's sleeps; a
// timerfd deadline itself is never deferred, so in practice a timer is exact
// and leeway only lets the rest of the thread's waits coalesce.
//
// Thread rules: callable from any thread; onTimerFdReadable() and
// fireVirtual() run on the timer's queue.
class TimerCore : public std::enable_shared_from_this<TimerCore> {
public:
    TimerCore(std::shared_ptr<LoopQueue> queue, std::uint32_t flags, std::uint64_t id, UniqueFD fd);
    ~TimerCore();
    TimerCore(const TimerCore&) = delete;
    TimerCore& operator=(const TimerCore&) = delete;

    // After construction, once a shared_ptr owns the timer.
    void attach();

    void setEventHandler(std::function<void()> handler);
    void schedule(std::int64_t start, double intervalSeconds, double leewaySeconds);
    void resume();
    void cancel();
    bool isCancelled() const { return cancelled_.load(std::memory_order_acquire); }

    std::uint64_t id() const { return id_; }
    const std::shared_ptr<LoopQueue>& queue() const { return queue_; }

    // The loop saw the timerfd readable.
    void onTimerFdReadable();

    // Virtual clock. The deadline the timer waits for, if it is running.
    std::optional<std::int64_t> pendingDeadline() const;
    // Runs the handler for `deadline` with the clock at `now` (on the queue).
    void fireVirtual(std::int64_t deadline, std::int64_t now);
    // The clock moved to another time line (virtual <-> real): shift the grid
    // by `offset` and arm or disarm the timerfd to match.
    void moveToTimeline(std::int64_t offset);

private:
    bool runningLocked() const { return resumed_ && scheduled_ && pending_ && !isCancelled(); }
    std::int64_t gridPoint(std::uint64_t index) const;
    void advancePastLocked(std::int64_t now);
    void armLocked();
    // True while the timerfd's next expiry after `now` is deadline_ (within
    // a microsecond), so it need not be armed again.
    bool armedForDeadlineLocked(std::int64_t now) const;
    void updateSlackLocked();
    void release(std::shared_ptr<std::function<void()>> handler);
    void run(const std::shared_ptr<std::function<void()>>& handler);

    const std::shared_ptr<LoopQueue> queue_;
    const std::uint32_t flags_;
    const std::uint64_t id_;
    const UniqueFD fd_;
    EventLoop::WatchId watch_ = 0;  // set by attach(), before the timer is shared
    std::atomic<bool> cancelled_{false};

    mutable std::mutex mutex_;
    // Shared with a run under way: the handler may drop its own timer.
    std::shared_ptr<std::function<void()>> handler_;
    bool resumed_ = false;
    bool scheduled_ = false;
    bool pending_ = false;  // a deadline lies ahead (false after a one-shot fired)
    std::int64_t start_ = 0;
    double intervalNanoseconds_ = 0;  // 0: fires once
    std::uint64_t leewayNanoseconds_ = 0;
    std::uint64_t index_ = 0;  // grid index of deadline_
    std::int64_t deadline_ = 0;
    // How the timerfd is armed: first expiry and interval (0: one-shot or disarmed).
    std::int64_t armedBase_ = 0;
    std::int64_t armedInterval_ = 0;
};

}  // namespace platform::dispatch
