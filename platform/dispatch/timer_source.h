#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/dispatch/queue.h"

namespace platform::dispatch {

class TimerSource;
using TimerSourceRef = std::shared_ptr<TimerSource>;

inline constexpr std::uint32_t kTimerStrict = 0x1;

// Deadline for schedule(): now, or now + an offset.
struct DispatchTime {
    std::uint64_t hostNanoseconds;
    static DispatchTime now();
    static DispatchTime after(double seconds);
};

// A timer whose handler runs on its queue: repeating (schedule) or once
// (scheduleOnce).
//
// Deadlines are absolute on the host clock (a CLOCK_MONOTONIC timerfd, or the
// virtual clock when one is installed). Leeway becomes the queue thread's timer
// slack; a strict timer's slack is its leeway exactly (never coalesced beyond
// it), a non-strict one may be deferred by up to ten times its leeway.
// Expirations missed while the handler or the queue was busy run the handler
// once, not in a burst; the next deadline stays on the original grid.
// A new timer is suspended: set the handler and schedule, then resume.
// cancel() is final: the handler never starts again afterwards (a run already
// under way on the queue finishes), and the handler is released on the queue.
//
// Thread rules: every method is callable from any thread.
class TimerSource {
public:
    static TimerSourceRef create(QueueRef queue, std::uint32_t flags = 0);

    virtual ~TimerSource() = default;
    virtual void setEventHandler(std::function<void()> handler) = 0;
    virtual void schedule(DispatchTime start, double intervalSeconds, double leewaySeconds) = 0;
    // Runs the handler once, at start; afterwards the timer waits for
    // nothing until it is scheduled again.
    virtual void scheduleOnce(DispatchTime start, double leewaySeconds) = 0;
    virtual void resume() = 0;
    virtual void cancel() = 0;
    virtual bool isCancelled() const = 0;
};

}  // namespace platform::dispatch
