#pragma once

#include <chrono>
#include <functional>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/timer_source.h"

namespace platform::sysext {

// Tells when the manager has had nothing to do for a whole delay: the owner
// reports after every change it may have seen whether it is idle, and
// onTimeUp runs once the idle reports have gone on for delay without a busy
// one in between. Reporting idle again does not restart the count (the
// manager reports after every round of its loop); a busy report stops it,
// and the next idle report starts it afresh. After onTimeUp the watch counts
// again only after a busy report. A delay of zero never ends the count.
//
// The timer is a dispatch TimerSource on queue: under a VirtualClock it runs
// on virtual time.
//
// Thread rules: construct, report and destroy on the queue's thread;
// onTimeUp runs there.
class IdleWatch {
public:
    IdleWatch(dispatch::QueueRef queue, std::chrono::milliseconds delay,
              std::function<void()> onTimeUp);
    ~IdleWatch();
    IdleWatch(const IdleWatch&) = delete;
    IdleWatch& operator=(const IdleWatch&) = delete;

    enum class State { busy, idle };
    void report(State state);

private:
    const dispatch::QueueRef queue_;
    const std::chrono::milliseconds delay_;
    const std::function<void()> onTimeUp_;
    dispatch::TimerSourceRef timer_;
    bool counting_ = false;  // since the first idle report after a busy one
};

}  // namespace platform::sysext
