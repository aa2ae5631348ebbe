#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/timer_source.h"

namespace platform::sysext {

// The manager's timeouts: a dispatch TimerSource on the manager's queue that
// runs work once, delay from now (on virtual time under a VirtualClock).
// Cancel it through the returned source; dropping it does not cancel it.
//
// Thread rules: as TimerSource's; work runs on queue.
inline dispatch::TimerSourceRef startOneShotTimer(const dispatch::QueueRef& queue,
                                                  std::chrono::milliseconds delay,
                                                  std::function<void()> work) {
    auto timer = dispatch::TimerSource::create(queue, dispatch::kTimerStrict);
    timer->setEventHandler(std::move(work));
    const double seconds = std::chrono::duration<double>(delay).count();
    timer->scheduleOnce(dispatch::DispatchTime::after(seconds), 0.0);
    timer->resume();
    return timer;
}

// Cancels *timer if set and clears it.
inline void cancelTimer(dispatch::TimerSourceRef* timer) {
    if (*timer) {
        (*timer)->cancel();
        timer->reset();
    }
}

}  // namespace platform::sysext
