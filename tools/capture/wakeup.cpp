/*
 * Pairs a pending flag and a stop flag under one mutex with one condition variable, so a notify or
 * stop made before the wait is still seen, and mirrors the stop in a non-blocking eventfd. A
 * second mutex serialises the take callback with its removal.
 */
#include "tools/capture/wakeup.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace orvik::capture {

Wakeup::Wakeup() : stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void Wakeup::notify() {
    {
        std::lock_guard lock(takeMutex_);
        // The lock is held while take_ runs, so stopTakingFrames waits for a running call; when
        // take_ returns false the waiter is not woken.
        if (take_ && !take_()) {
            return;
        }
    }
    wake();
}

void Wakeup::wake() {
    {
        std::lock_guard lock(mutex_);
        pending_ = true;
    }
    changed_.notify_one();
}

void Wakeup::takeFramesOnArrival(std::function<bool()> take) {
    std::lock_guard lock(takeMutex_);
    take_ = std::move(take);
}

void Wakeup::stopTakingFrames() {
    std::lock_guard lock(takeMutex_);
    take_ = nullptr;
}

void Wakeup::requestStop() {
    {
        std::lock_guard lock(mutex_);
        if (stop_) {
            return;
        }
        stop_ = true;
    }
    if (stopFd_) {
        const std::uint64_t one = 1;
        // The counter stays above zero: the descriptor stays readable.
        [[maybe_unused]] const ssize_t written = ::write(stopFd_.get(), &one, sizeof one);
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
    // Clears pending_ even after a timeout; stop_ stays set, so every later wait returns at once.
    pending_ = false;
}

}  // namespace orvik::capture
