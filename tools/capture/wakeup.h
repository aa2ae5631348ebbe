#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "platform/media/unique_fd.h"

namespace orvik::capture {

// Wakes the recording thread: for a new frame (notify, from the camera
// library's IO thread) or for the end of the recording (requestStop, from the
// signal watcher). A notify that comes while nobody waits is kept, so a frame
// that lands between "queue empty" and "wait" is never slept through.
//
// A stop also makes stopFd() readable, so a write that waits for a slow
// reader in poll(2) wakes for it too.
//
// Frames can also be taken where they arrive: with takeFramesOnArrival, a
// notify runs `take` on the notifying thread (the camera library's) and
// wakes the waiter only when `take` asks for it, so a frame costs the
// process one wake-up, not two.
//
// Thread rules: every method is callable from any thread. A Wakeup handed to
// the camera library must live for the rest of the process.
class Wakeup {
public:
    using Clock = std::chrono::steady_clock;

    Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    void notify();
    // From now on a notify calls `take` instead of waking the waiter; `take`
    // returns true to wake it as well. Calls of `take` never overlap.
    void takeFramesOnArrival(std::function<bool()> take);
    // Once this returns, `take` runs no more and is not running.
    void stopTakingFrames();
    void requestStop();
    bool stopRequested() const;
    // Readable from the first stop on; -1 when no descriptor could be made.
    int stopFd() const { return stopFd_.get(); }
    // Returns at a notify or stop since the previous wait, or at deadline.
    void waitUntil(Clock::time_point deadline);

private:
    void wake();

    std::mutex takeMutex_;  // held while `take_` runs; before mutex_
    std::function<bool()> take_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool pending_ = false;
    bool stop_ = false;
    platform::UniqueFD stopFd_;
};

}  // namespace orvik::capture
