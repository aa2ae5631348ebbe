#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace platform::dispatch {

class EventLoop;
class TimerCore;

// Every live timer of the process, so that a VirtualClock can take them over
// when it is installed (and hand them back when it goes), whichever queue they
// run on and whenever they were made: the timer sources, and every event
// loop for its timeouts (runAt, runAfter).
//
// Lock order: the registry's mutex before a timer's; a timer never calls into
// the registry while it holds its own.
//
// Thread rules: callable from any thread.
class TimerRegistry {
public:
    static TimerRegistry& instance();

    std::uint64_t nextId() { return nextId_.fetch_add(1, std::memory_order_relaxed); }
    void add(const std::shared_ptr<TimerCore>& timer);
    void remove(std::uint64_t id);
    // The live timers in creation order.
    std::vector<std::shared_ptr<TimerCore>> timers() const;

    void addLoop(const std::shared_ptr<EventLoop>& loop);
    // The live event loops that have a timeout waiting, in creation order.
    std::vector<std::shared_ptr<EventLoop>> loopsWithTimeouts() const;

    // True while a VirtualClock drives the timers.
    bool isVirtual() const { return virtual_.load(std::memory_order_acquire); }
    // Moves every timer between the real and the virtual time line: a deadline
    // that was d nanoseconds ahead of the old clock is d ahead of the new one.
    void enterVirtualTime(std::int64_t virtualNow);
    void leaveVirtualTime(std::int64_t virtualNow);

private:
    void moveAll(std::int64_t offset);

    mutable std::mutex mutex_;
    std::map<std::uint64_t, std::weak_ptr<TimerCore>> timers_;
    std::vector<std::weak_ptr<EventLoop>> loops_;  // expired ones pruned on add
    std::atomic<bool> virtual_{false};
    std::atomic<std::uint64_t> nextId_{1};
};

}  // namespace platform::dispatch
