#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace orvik::test {

// Counts events from any thread; the test thread waits for a number of them
// with a generous deadline instead of sleeping.
class EventCounter {
public:
    void add() {
        std::lock_guard lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    int count() const {
        std::lock_guard lock(mutex_);
        return count_;
    }
    bool waitFor(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return count_ >= count; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

}  // namespace orvik::test
