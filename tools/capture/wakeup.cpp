#include "tools/capture/wakeup.h"

namespace orvik::capture {

void Wakeup::notify() {
    {
        std::lock_guard lock(mutex_);
        pending_ = true;
    }
    changed_.notify_one();
}

void Wakeup::requestStop() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
}

bool Wakeup::stopRequested() const {
    std::lock_guard lock(mutex_);
    return stop_;
}

void Wakeup::waitUntil(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, deadline, [this] { return pending_ || stop_; });
    pending_ = false;
}

}  // namespace orvik::capture
