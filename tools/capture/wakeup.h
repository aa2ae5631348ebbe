#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace orvik::capture {

// Wakes the recording thread: for a new frame (notify, from the camera
// library's IO thread) or for the end of the recording (requestStop, from the
// signal watcher). A notify that comes while nobody waits is kept, so a frame
// that lands between "queue empty" and "wait" is never slept through.
//
// Thread rules: every method is callable from any thread.
class Wakeup {
public:
    using Clock = std::chrono::steady_clock;

    void notify();
    void requestStop();
    bool stopRequested() const;
    // Returns at a notify or stop since the previous wait, or at deadline.
    void waitUntil(Clock::time_point deadline);

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool pending_ = false;
    bool stop_ = false;
};

}  // namespace orvik::capture
