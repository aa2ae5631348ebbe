#include "tools/capture/wakeup.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <thread>

namespace orvik::capture {

Wakeup::Wakeup() : stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void Wakeup::notify() {
    {
        std::lock_guard lock(mutex_);
        pending_ = true;
    }
    changed_.notify_all();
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

bool Wakeup::leftCallBehind() const {
    std::lock_guard lock(mutex_);
    return leftCallBehind_;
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

bool Wakeup::callUntilStop(std::function<void()> call) {
    struct Shared {
        std::function<void()> call;
        bool done = false;  // under the wakeup's mutex
    };
    auto shared = std::make_shared<Shared>();
    shared->call = std::move(call);
    {
        std::lock_guard lock(mutex_);
        if (stop_) {
            return false;
        }
    }
    std::thread caller([this, shared] {
        ::pthread_setname_np(::pthread_self(), "camera-call");
        shared->call();
        {
            std::lock_guard lock(mutex_);
            shared->done = true;
        }
        changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return shared->done || stop_; });
    const bool done = shared->done;
    leftCallBehind_ = leftCallBehind_ || !done;
    lock.unlock();
    if (done) {
        caller.join();
    } else {
        caller.detach();  // it may wait seconds more for the camera
    }
    return done;
}

}  // namespace orvik::capture
