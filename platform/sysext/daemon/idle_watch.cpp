/*
 * Calls onTimeUp after idle reports have lasted one whole delay: a busy report cancels the
 * one-shot timer, and the first idle report after it arms a new one.
 */
#include "platform/sysext/daemon/idle_watch.h"

#include <utility>

#include "platform/sysext/daemon/one_shot_timer.h"

namespace platform::sysext {

IdleWatch::IdleWatch(dispatch::QueueRef queue, std::chrono::milliseconds delay,
                     std::function<void()> onTimeUp)
    : queue_(std::move(queue)), delay_(delay), onTimeUp_(std::move(onTimeUp)) {}

IdleWatch::~IdleWatch() {
    cancelTimer(&timer_);
}

void IdleWatch::report(State state) {
    if (state == State::busy) {
        cancelTimer(&timer_);
        counting_ = false;
        return;
    }
    if (counting_ || delay_.count() == 0) {
        return;
    }
    counting_ = true;
    timer_ = startOneShotTimer(queue_, delay_, [this] {
        // Drops the fired timer first; counting_ stays true, so only a busy report lets counting
        // restart.
        timer_.reset();
        onTimeUp_();
    });
}

}  // namespace platform::sysext
