/*
 * Tracks every timer by id and every event loop through weak references, so switching to or from
 * virtual time can reach them all without keeping any of them alive. enterVirtualTime and
 * leaveVirtualTime flip the shared flag first, then shift each live timer and each loop's timeouts
 * by the gap between the two clocks. Lists are copied under the mutex and worked on after it is
 * released.
 */
#include "platform/dispatch/timer_registry.h"

#include "platform/dispatch/event_loop.h"
#include "platform/dispatch/timer_core.h"
#include "platform/media/host_clock.h"

namespace platform::dispatch {

TimerRegistry& TimerRegistry::instance() {
    // Never destroyed: queue threads may still cancel timers during exit.
    static auto* const registry = new TimerRegistry;
    return *registry;
}

void TimerRegistry::add(const std::shared_ptr<TimerCore>& timer) {
    std::lock_guard lock(mutex_);
    timers_[timer->id()] = timer;
}

void TimerRegistry::remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    timers_.erase(id);
}

std::vector<std::shared_ptr<TimerCore>> TimerRegistry::timers() const {
    std::vector<std::shared_ptr<TimerCore>> live;
    std::lock_guard lock(mutex_);
    live.reserve(timers_.size());
    // Expired entries are skipped here but stay in the map until remove() erases their id.
    for (const auto& [id, weak] : timers_) {
        if (auto timer = weak.lock()) {
            live.push_back(std::move(timer));
        }
    }
    return live;
}

void TimerRegistry::addLoop(const std::shared_ptr<EventLoop>& loop) {
    std::lock_guard lock(mutex_);
    // Dead loops are pruned only when a loop is added.
    std::erase_if(loops_, [](const std::weak_ptr<EventLoop>& weak) { return weak.expired(); });
    loops_.push_back(loop);
}

std::vector<std::shared_ptr<EventLoop>> TimerRegistry::loopsWithTimeouts() const {
    std::vector<std::shared_ptr<EventLoop>> live;
    {
        std::lock_guard lock(mutex_);
        for (const auto& weak : loops_) {
            if (auto loop = weak.lock()) {
                live.push_back(std::move(loop));
            }
        }
    }
    // Each loop is asked for its deadline only after the registry's mutex is released.
    std::erase_if(live, [](const std::shared_ptr<EventLoop>& loop) {
        return !loop->nextTimeoutDeadline().has_value();
    });
    return live;
}

void TimerRegistry::enterVirtualTime(std::int64_t virtualNow) {
    std::unique_lock lock(mutex_);
    virtual_.store(true, std::memory_order_release);
    // Unlocked before moveAll(), which takes the same non-recursive mutex through timers().
    lock.unlock();
    // For example, virtualNow 5'000 with the monotonic clock at 1'000'000 gives an offset of
    // -995'000, so a deadline at 1'000'500 moves to 5'500 and is still 500 ahead.
    moveAll(virtualNow - static_cast<std::int64_t>(media::monotonicNanoseconds()));
}

void TimerRegistry::leaveVirtualTime(std::int64_t virtualNow) {
    std::unique_lock lock(mutex_);
    virtual_.store(false, std::memory_order_release);
    lock.unlock();
    // The opposite sign of enterVirtualTime's offset, taken against the real clock at the moment
    // of leaving.
    moveAll(static_cast<std::int64_t>(media::monotonicNanoseconds()) - virtualNow);
}

void TimerRegistry::moveAll(std::int64_t offset) {
    // Timers made from here on already see the new time line; the ones made
    // before are moved. The references die outside the lock: the last one
    // destroys a timer, which must not find the registry locked.
    const std::vector<std::shared_ptr<TimerCore>> live = timers();
    for (const auto& timer : live) {
        timer->moveToTimeline(offset);
    }
    std::vector<std::shared_ptr<EventLoop>> loops;
    {
        std::lock_guard lock(mutex_);
        for (const auto& weak : loops_) {
            if (auto loop = weak.lock()) {
                loops.push_back(std::move(loop));
            }
        }
    }
    for (const auto& loop : loops) {
        loop->moveTimeoutsToTimeline(offset);
    }
}

}  // namespace platform::dispatch
