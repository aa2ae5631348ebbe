#include "platform/dispatch/virtual_clock.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "platform/dispatch/event_loop.h"
#include "platform/dispatch/loop_queue.h"
#include "platform/dispatch/timer_core.h"
#include "platform/dispatch/timer_registry.h"
#include "platform/media/host_clock.h"

namespace platform::dispatch {

// How time moves: advance() repeats
//   1. settle: wait until every queue that has a timer is idle, again and
//      again until one pass finds them all idle (work they post to each other
//      is followed);
//   2. take the timer with the earliest deadline <= target (ties: the older
//      timer first), set the clock to that deadline, run the handler on its
//      queue and wait for it;
// until no deadline <= target is left, then sets the clock to the target.
// A timer due at or before the current time (scheduled with DispatchTime::now()
// or in the past) fires at the next settle() or advance(0): nothing runs while
// the test is not inside one of them, which is what makes the order exact.
// Expirations are never skipped under the virtual clock (each deadline is
// walked), except that a start already in the past fires once and then
// continues on the grid, as with the real clock.
//
// The main queue: when no thread runs runMain(), the thread that advances the
// clock drains it (it is the main thread as far as the queue is concerned).
struct VirtualClock::Impl final : media::HostTimeSource {
    explicit Impl(std::uint64_t start) : now(start) {}

    std::uint64_t nowNanoseconds() const override { return now.load(std::memory_order_acquire); }

    void settleQueues() const;
    bool fireNext(std::int64_t target);

    std::atomic<std::uint64_t> now;
};

void VirtualClock::Impl::settleQueues() const {
    for (;;) {
        std::vector<std::shared_ptr<LoopQueue>> queues;
        for (const auto& timer : TimerRegistry::instance().timers()) {
            if (std::find(queues.begin(), queues.end(), timer->queue()) == queues.end()) {
                queues.push_back(timer->queue());
            }
        }
        bool busy = false;
        for (const auto& queue : queues) {
            busy = queue->settle() || busy;
        }
        if (!busy) {
            return;
        }
    }
}

bool VirtualClock::Impl::fireNext(std::int64_t target) {
    std::shared_ptr<TimerCore> next;
    std::int64_t deadline = 0;
    for (auto& timer : TimerRegistry::instance().timers()) {
        const std::optional<std::int64_t> pending = timer->pendingDeadline();
        // timers() is in creation order: on a tie the older timer stays.
        if (pending && *pending <= target && (next == nullptr || *pending < deadline)) {
            next = std::move(timer);
            deadline = *pending;
        }
    }
    // An event loop's timeouts (runAt, runAfter) fire the same way; on a tie
    // with a timer source the timer goes first.
    std::shared_ptr<EventLoop> nextLoop;
    for (auto& loop : TimerRegistry::instance().loopsWithTimeouts()) {
        const std::optional<std::uint64_t> pending = loop->nextTimeoutDeadline();
        if (!pending) {
            continue;
        }
        const auto at = static_cast<std::int64_t>(*pending);
        if (at <= target && ((next == nullptr && nextLoop == nullptr) || at < deadline)) {
            nextLoop = std::move(loop);
            deadline = at;
        }
    }
    if (next == nullptr && nextLoop == nullptr) {
        return false;
    }
    const auto current = static_cast<std::int64_t>(now.load(std::memory_order_acquire));
    const std::int64_t fireTime = std::max(current, deadline);
    now.store(static_cast<std::uint64_t>(fireTime), std::memory_order_release);
    if (nextLoop != nullptr) {
        nextLoop->fireDueTimeouts();
        nextLoop->waitIdle();
        return true;
    }
    const std::shared_ptr<LoopQueue> queue = next->queue();
    if (!queue->loop().post(
            [next, deadline, fireTime] { next->fireVirtual(deadline, fireTime); })) {
        return false;  // the queue is gone, and with it every timer it had
    }
    queue->settle();
    return true;
}

VirtualClock::VirtualClock(std::uint64_t startNanoseconds)
    : impl_(std::make_unique<Impl>(startNanoseconds)) {
    if (media::hostTimeSource() != nullptr) {
        std::fprintf(stderr, "platform::dispatch: only one VirtualClock may exist at a time\n");
        std::abort();
    }
    media::setHostTimeSource(impl_.get());
    TimerRegistry::instance().enterVirtualTime(static_cast<std::int64_t>(startNanoseconds));
}

VirtualClock::~VirtualClock() {
    TimerRegistry::instance().leaveVirtualTime(static_cast<std::int64_t>(nowNanoseconds()));
    media::setHostTimeSource(nullptr);
}

std::uint64_t VirtualClock::nowNanoseconds() const {
    return impl_->nowNanoseconds();
}

void VirtualClock::advance(double seconds) {
    const double nanoseconds =
        std::isfinite(seconds) && seconds > 0 ? std::round(seconds * 1e9) : 0;
    advanceNanoseconds(static_cast<std::uint64_t>(nanoseconds));
}

void VirtualClock::advanceNanoseconds(std::uint64_t nanoseconds) {
    const std::uint64_t target = nowNanoseconds() + nanoseconds;
    do {
        impl_->settleQueues();
    } while (impl_->fireNext(static_cast<std::int64_t>(target)));
    impl_->now.store(target, std::memory_order_release);
}

void VirtualClock::settle() {
    advanceNanoseconds(0);
}

}  // namespace platform::dispatch
