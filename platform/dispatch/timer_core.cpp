#include "platform/dispatch/timer_core.h"

#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

#include "platform/dispatch/timer_registry.h"
#include "platform/dispatch/timer_source.h"
#include "platform/media/host_clock.h"

namespace platform::dispatch {

namespace {

constexpr std::int64_t kMaxTime = std::numeric_limits<std::int64_t>::max();
// How far the timerfd's own grid may drift from the timer's before it is
// armed again, and how early an expiry may come and still count as due.
constexpr std::int64_t kGridTolerance = 1'000;
constexpr std::int64_t kMinTime = std::numeric_limits<std::int64_t>::min();

std::int64_t addSaturated(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? kMaxTime : kMinTime;
    }
    return sum;
}

// Seconds to nanoseconds; 0 for anything not a positive finite number.
double toNanoseconds(double seconds) {
    return std::isfinite(seconds) && seconds > 0 ? seconds * 1e9 : 0.0;
}

}  // namespace

TimerCore::TimerCore(std::shared_ptr<LoopQueue> queue, std::uint32_t flags, std::uint64_t id,
                     UniqueFD fd)
    : queue_(std::move(queue)), flags_(flags), id_(id), fd_(std::move(fd)) {}

TimerCore::~TimerCore() = default;

void TimerCore::attach() {
    // The loop holds the timer weakly: one that dies while its expiry is in
    // flight is simply skipped.
    if (fd_) {
        watch_ = queue_->loop().watch(fd_.get(), EPOLLIN, WatchMode::persistent,
                                      [weak = weak_from_this()](std::uint32_t) {
                                          if (auto timer = weak.lock()) {
                                              timer->onTimerFdReadable();
                                          }
                                      });
    }
    if (fd_ && watch_ == 0) {
        std::fprintf(stderr, "platform::dispatch: cannot watch a timerfd on queue \"%s\"\n",
                     queue_->label().c_str());
    }
    TimerRegistry::instance().add(shared_from_this());
}

void TimerCore::setEventHandler(std::function<void()> handler) {
    auto fresh = std::make_shared<std::function<void()>>(std::move(handler));
    {
        std::lock_guard lock(mutex_);
        if (!isCancelled()) {
            std::swap(handler_, fresh);
        }
    }
    // The replaced handler, or the new one if the timer is already cancelled.
    release(std::move(fresh));
}

void TimerCore::schedule(std::int64_t start, double intervalSeconds, double leewaySeconds) {
    std::lock_guard lock(mutex_);
    start_ = start;
    intervalNanoseconds_ = toNanoseconds(intervalSeconds);
    leewayNanoseconds_ = static_cast<std::uint64_t>(
        std::llround(std::min(toNanoseconds(leewaySeconds), static_cast<double>(kMaxTime) / 16.0)));
    index_ = 0;
    deadline_ = start;
    scheduled_ = true;
    pending_ = start != kMaxTime;
    armLocked();
    updateSlackLocked();
}

void TimerCore::resume() {
    std::lock_guard lock(mutex_);
    if (resumed_ || isCancelled()) {
        return;
    }
    resumed_ = true;
    armLocked();
    updateSlackLocked();
}

void TimerCore::cancel() {
    if (cancelled_.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    std::shared_ptr<std::function<void()>> handler;
    {
        std::lock_guard lock(mutex_);
        handler = std::move(handler_);
        armLocked();
    }
    queue_->loop().unwatch(watch_);
    queue_->loop().clearTimerSlack(id_);
    TimerRegistry::instance().remove(id_);
    release(std::move(handler));
}

void TimerCore::release(std::shared_ptr<std::function<void()>> handler) {
    if (handler == nullptr || queue_->isCurrent()) {
        return;
    }
    // The handler may own big objects (a whole stream): they die on the queue,
    // after a run that is under way, like everything else the queue owns.
    queue_->loop().post([handler = std::move(handler)]() mutable { handler.reset(); });
}

void TimerCore::run(const std::shared_ptr<std::function<void()>>& handler) {
    // Checked on the queue right before the call: cancel() made on the queue
    // (by another handler or work) stops every later run.
    if (handler != nullptr && *handler && !isCancelled()) {
        (*handler)();
    }
}

void TimerCore::onTimerFdReadable() {
    std::shared_ptr<std::function<void()>> handler;
    {
        std::lock_guard lock(mutex_);
        std::uint64_t expirations = 0;
        // Nothing to read: the timer was re-armed since it expired.
        if (::read(fd_.get(), &expirations, sizeof expirations) != sizeof expirations) {
            return;
        }
        if (!runningLocked() || TimerRegistry::instance().isVirtual()) {
            return;
        }
        const auto now = static_cast<std::int64_t>(media::monotonicNanoseconds());
        if (now < deadline_ && deadline_ - now > kGridTolerance) {
            armLocked();
            return;
        }
        advancePastLocked(std::max(now, deadline_));
        if (!armedForDeadlineLocked(now)) {
            armLocked();
        }
        handler = handler_;
    }
    run(handler);
}

std::optional<std::int64_t> TimerCore::pendingDeadline() const {
    std::lock_guard lock(mutex_);
    if (!runningLocked()) {
        return std::nullopt;
    }
    return deadline_;
}

void TimerCore::fireVirtual(std::int64_t deadline, std::int64_t now) {
    std::shared_ptr<std::function<void()>> handler;
    {
        std::lock_guard lock(mutex_);
        if (!runningLocked() || deadline_ != deadline || !TimerRegistry::instance().isVirtual()) {
            return;
        }
        advancePastLocked(now);
        handler = handler_;
    }
    run(handler);
}

void TimerCore::moveToTimeline(std::int64_t offset) {
    std::lock_guard lock(mutex_);
    if (scheduled_ && pending_) {
        start_ = addSaturated(start_, offset);
        deadline_ = addSaturated(deadline_, offset);
    }
    armLocked();
}

std::int64_t TimerCore::gridPoint(std::uint64_t index) const {
    const double offset = static_cast<double>(index) * intervalNanoseconds_;
    if (offset >= 9e18) {
        return kMaxTime;
    }
    return addSaturated(start_, std::llround(offset));
}

void TimerCore::advancePastLocked(std::int64_t now) {
    if (intervalNanoseconds_ <= 0) {
        pending_ = false;
        return;
    }
    std::uint64_t next = index_ + 1;
    if (now > start_) {
        // floor() lands on the grid point at or before now; step past it.
        const auto estimate = static_cast<std::uint64_t>(
            std::floor(static_cast<double>(now - start_) / intervalNanoseconds_));
        next = std::max(next, estimate);
    }
    while (gridPoint(next) <= now && gridPoint(next) != kMaxTime) {
        ++next;
    }
    index_ = next;
    deadline_ = gridPoint(next);
    if (deadline_ == kMaxTime) {
        pending_ = false;
    }
}

void TimerCore::armLocked() {
    if (!fd_) {
        return;
    }
    itimerspec setting{};  // all zero: disarmed
    armedBase_ = 0;
    armedInterval_ = 0;
    if (runningLocked() && !TimerRegistry::instance().isVirtual()) {
        // A zero it_value would disarm: a deadline at or before the epoch of
        // CLOCK_MONOTONIC is simply due.
        const std::int64_t deadline = std::max<std::int64_t>(deadline_, 1);
        setting.it_value.tv_sec = static_cast<time_t>(deadline / 1'000'000'000);
        setting.it_value.tv_nsec = static_cast<long>(deadline % 1'000'000'000);
        const double interval = std::round(intervalNanoseconds_);
        if (interval >= 1 && interval < 9e18) {
            const auto step = static_cast<std::int64_t>(interval);
            setting.it_interval.tv_sec = static_cast<time_t>(step / 1'000'000'000);
            setting.it_interval.tv_nsec = static_cast<long>(step % 1'000'000'000);
            armedInterval_ = step;
        }
        armedBase_ = deadline;
    }
    timerfd_settime(fd_.get(), TFD_TIMER_ABSTIME, &setting, nullptr);
}

bool TimerCore::armedForDeadlineLocked(std::int64_t now) const {
    if (armedInterval_ <= 0 || !pending_) {
        return false;
    }
    std::int64_t next = armedBase_;
    if (now >= armedBase_) {
        const std::int64_t elapsed = (now - armedBase_) / armedInterval_ + 1;
        if (__builtin_mul_overflow(elapsed, armedInterval_, &next) ||
            __builtin_add_overflow(next, armedBase_, &next)) {
            return false;
        }
    }
    const std::int64_t drift = next > deadline_ ? next - deadline_ : deadline_ - next;
    return drift <= kGridTolerance;
}

void TimerCore::updateSlackLocked() {
    if (!resumed_ || !scheduled_ || isCancelled()) {
        return;
    }
    const bool strict = (flags_ & kTimerStrict) != 0;
    queue_->loop().setTimerSlack(id_, strict ? leewayNanoseconds_ : leewayNanoseconds_ * 10);
}

}  // namespace platform::dispatch
