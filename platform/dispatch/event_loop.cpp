#include "platform/dispatch/event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/dispatch/timer_core.h"

namespace platform::dispatch {

namespace {

// epoll data of the eventfd; timers use their ids, which start at 1.
constexpr std::uint64_t kWakeId = 0;
constexpr int kMaxEvents = 32;

// The loop the calling thread is driving (nested when a queue's work drains the
// main queue).
thread_local EventLoop* currentLoop = nullptr;

}  // namespace

std::shared_ptr<EventLoop> EventLoop::create(bool appliesTimerSlack) {
    UniqueFD epoll(epoll_create1(EPOLL_CLOEXEC));
    UniqueFD wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!epoll || !wake) {
        return nullptr;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kWakeId;
    if (epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake.get(), &event) != 0) {
        return nullptr;
    }
    return std::shared_ptr<EventLoop>(
        new EventLoop(std::move(epoll), std::move(wake), appliesTimerSlack));
}

EventLoop::EventLoop(UniqueFD epoll, UniqueFD wake, bool appliesTimerSlack)
    : epoll_(std::move(epoll)), wake_(std::move(wake)), appliesTimerSlack_(appliesTimerSlack) {}

EventLoop::~EventLoop() = default;

bool EventLoop::post(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    if (exited_) {
        return false;
    }
    work_.push_back(std::move(work));
    if (drivenByRun_ && isCurrent()) {
        // run() looks at this before it sleeps: no wake-up needed.
        localWork_ = true;
    } else {
        signalLocked();
    }
    return true;
}

void EventLoop::wake() {
    std::lock_guard lock(mutex_);
    signalLocked();
}

void EventLoop::signalLocked() {
    if (wakePending_) {
        return;
    }
    wakePending_ = true;
    const std::uint64_t one = 1;
    // Cannot fail short of a counter overflow, which a pending flag rules out.
    [[maybe_unused]] const ssize_t written = ::write(wake_.get(), &one, sizeof one);
}

void EventLoop::run() {
    EventLoop* const previous = std::exchange(currentLoop, this);
    if (appliesTimerSlack_) {
        const int slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
        defaultSlack_ = slack > 0 ? static_cast<std::uint64_t>(slack) : 50'000;
        appliedSlack_ = defaultSlack_;
    }
    {
        std::lock_guard lock(mutex_);
        drivenByRun_ = true;
    }
    for (;;) {
        runOnce(-1);
        std::lock_guard lock(mutex_);
        if (stopping_ && work_.empty()) {
            exited_ = true;
            idleChanged_.notify_all();
            break;
        }
    }
    currentLoop = previous;
}

void EventLoop::requestStop() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    signalLocked();
}

void EventLoop::runOnce(int timeoutMs) {
    EventLoop* const previous = std::exchange(currentLoop, this);
    applyTimerSlack();
    bool workWaiting = false;
    {
        std::lock_guard lock(mutex_);
        workWaiting = localWork_;
    }
    epoll_event events[kMaxEvents];
    // With work of its own waiting the loop only looks, it does not sleep.
    const int count = epoll_wait(epoll_.get(), events, kMaxEvents, workWaiting ? 0 : timeoutMs);
    for (int i = 0; i < count; ++i) {
        if (events[i].data.u64 == kWakeId) {
            std::uint64_t counter = 0;
            [[maybe_unused]] const ssize_t got = ::read(wake_.get(), &counter, sizeof counter);
            workWaiting = true;
        } else {
            runTimer(events[i].data.u64);
        }
    }
    if (!workWaiting) {
        // A timer's handler may have submitted work of its own.
        std::lock_guard lock(mutex_);
        workWaiting = localWork_;
    }
    if (workWaiting) {
        runWaitingWork();
    }
    currentLoop = previous;
}

void EventLoop::runTimer(std::uint64_t id) {
    std::shared_ptr<TimerCore> timer;
    {
        std::lock_guard lock(mutex_);
        const auto it = timers_.find(id);
        if (it != timers_.end()) {
            timer = it->second.lock();
        }
        if (timer == nullptr) {
            return;
        }
        running_ = true;
    }
    applyTimerSlack();
    timer->onTimerFdReadable();
    // The handler may have let go of its own timer: the last reference can be
    // this one, and it goes here, on the loop's thread.
    timer.reset();
    setRunning(false);
}

void EventLoop::runWaitingWork() {
    std::size_t waiting = 0;
    {
        std::lock_guard lock(mutex_);
        wakePending_ = false;
        localWork_ = false;
        waiting = work_.size();
    }
    // Only what was waiting when the round began: work that keeps resubmitting
    // itself must not starve the timers (or the main thread's other events).
    for (std::size_t i = 0; i < waiting; ++i) {
        std::function<void()> item;
        {
            std::lock_guard lock(mutex_);
            if (work_.empty()) {
                break;
            }
            item = std::move(work_.front());
            work_.pop_front();
            running_ = true;
        }
        applyTimerSlack();
        item();
        // Captures die on the loop's thread, before the loop counts as idle.
        item = nullptr;
        setRunning(false);
    }
    std::lock_guard lock(mutex_);
    if (!work_.empty()) {
        if (drivenByRun_) {
            localWork_ = true;  // the next round runs it without sleeping
        } else {
            signalLocked();
        }
    }
}

void EventLoop::setRunning(bool running) {
    std::lock_guard lock(mutex_);
    running_ = running;
    if (idleWaiters_ > 0 && idleLocked()) {
        idleChanged_.notify_all();
    }
}

EventLoop* EventLoop::current() {
    return currentLoop;
}

bool EventLoop::isCurrent() const {
    return currentLoop == this;
}

bool EventLoop::isIdle() const {
    std::lock_guard lock(mutex_);
    return idleLocked();
}

bool EventLoop::waitIdle() {
    if (isCurrent()) {
        return false;
    }
    std::unique_lock lock(mutex_);
    if (idleLocked() || exited_) {
        return false;
    }
    ++idleWaiters_;
    idleChanged_.wait(lock, [this] { return idleLocked() || exited_; });
    --idleWaiters_;
    return true;
}

bool EventLoop::addTimer(std::uint64_t id, int fd, std::weak_ptr<TimerCore> timer) {
    {
        std::lock_guard lock(mutex_);
        timers_[id] = std::move(timer);
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = id;
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) {
        std::lock_guard lock(mutex_);
        timers_.erase(id);
        return false;
    }
    return true;
}

void EventLoop::removeTimer(std::uint64_t id, int fd) {
    if (fd >= 0) {
        epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
    }
    std::lock_guard lock(mutex_);
    timers_.erase(id);
    if (slackRequests_.erase(id) != 0) {
        slackChanged_.store(true, std::memory_order_release);
    }
}

void EventLoop::setTimerSlack(std::uint64_t id, std::uint64_t slackNanoseconds) {
    {
        std::lock_guard lock(mutex_);
        slackRequests_[id] = std::max<std::uint64_t>(slackNanoseconds, 1);
        slackChanged_.store(true, std::memory_order_release);
    }
    // The thread may be asleep with the old slack; a wake-up costs nothing.
    if (appliesTimerSlack_) {
        wake();
    }
}

void EventLoop::applyTimerSlack() {
    // Before every sleep and every item: a request made before work was
    // submitted is in force when that work runs.
    if (!appliesTimerSlack_ || !slackChanged_.load(std::memory_order_acquire) ||
        !slackChanged_.exchange(false, std::memory_order_acq_rel)) {
        return;
    }
    std::uint64_t slack = defaultSlack_;
    {
        std::lock_guard lock(mutex_);
        if (!slackRequests_.empty()) {
            slack = UINT64_MAX;
            for (const auto& [id, requested] : slackRequests_) {
                slack = std::min(slack, requested);
            }
        }
    }
    if (slack != appliedSlack_ && prctl(PR_SET_TIMERSLACK, slack, 0, 0, 0) == 0) {
        appliedSlack_ = slack;
    }
}

}  // namespace platform::dispatch
