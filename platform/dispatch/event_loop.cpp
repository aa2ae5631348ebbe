#include "platform/dispatch/event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/dispatch/timer_registry.h"
#include "platform/media/host_clock.h"

namespace platform::dispatch {

namespace {

// epoll data of the eventfd and of the timeouts' timerfd; watches use their
// ids, which start above.
constexpr std::uint64_t kWakeId = 0;
constexpr std::uint64_t kTimeoutsId = 1;
constexpr int kMaxEvents = EventLoop::kMaxEventsPerRound;

// Heap order of timeouts: the earliest deadline on top; on a tie, the one
// added first.
const auto laterTimeout = [](const auto& a, const auto& b) {
    return a.deadline != b.deadline ? a.deadline > b.deadline : a.id > b.id;
};

// The loop the calling thread is driving (nested when a queue's work drains the
// main queue).
thread_local EventLoop* currentLoop = nullptr;

// Now on the time line the timeouts' deadlines lie on.
std::uint64_t timeoutClockNow() {
    const media::HostTimeSource* source = media::hostTimeSource();
    if (source != nullptr && TimerRegistry::instance().isVirtual()) {
        return source->nowNanoseconds();
    }
    return media::monotonicNanoseconds();
}

}  // namespace

std::shared_ptr<EventLoop> EventLoop::create(TimerSlack timerSlack) {
    UniqueFD epoll(epoll_create1(EPOLL_CLOEXEC));
    UniqueFD wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    UniqueFD timerFd(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    if (!epoll || !wake || !timerFd) {
        return nullptr;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kWakeId;
    if (epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake.get(), &event) != 0) {
        return nullptr;
    }
    event.data.u64 = kTimeoutsId;
    if (epoll_ctl(epoll.get(), EPOLL_CTL_ADD, timerFd.get(), &event) != 0) {
        return nullptr;
    }
    std::shared_ptr<EventLoop> loop(
        new EventLoop(std::move(epoll), std::move(wake), std::move(timerFd), timerSlack));
    TimerRegistry::instance().addLoop(loop);
    return loop;
}

struct EventLoop::Watch {
    int fd;
    WatchMode mode;
    // Shared with a call under way: the callback may unwatch itself.
    std::shared_ptr<WatchCallback> callback;
};

EventLoop::EventLoop(UniqueFD epoll, UniqueFD wake, UniqueFD timerFd, TimerSlack timerSlack)
    : epoll_(std::move(epoll)),
      wake_(std::move(wake)),
      timerFd_(std::move(timerFd)),
      appliesTimerSlack_(timerSlack == TimerSlack::applied) {}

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
    dropWatchesAndTimeouts();
    currentLoop = previous;
}

void EventLoop::dropWatchesAndTimeouts() {
    // Callbacks may hold the last owners of the loop's users: they go here,
    // on the loop's thread, outside the lock.
    std::map<WatchId, std::shared_ptr<Watch>> watches;
    std::map<TimeoutId, std::function<void()>> timeouts;
    {
        std::lock_guard lock(mutex_);
        watches.swap(watches_);
        timeouts.swap(timeouts_);
        timeoutHeap_.clear();
    }
    for (const auto& [id, watch] : watches) {
        epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, watch->fd, nullptr);
    }
}

void EventLoop::requestStop() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    signalLocked();
}

bool EventLoop::handleEvents(const epoll_event* events, int count) {
    bool woken = false;
    for (int i = 0; i < count; ++i) {
        if (events[i].data.u64 == kWakeId) {
            std::uint64_t counter = 0;
            [[maybe_unused]] const ssize_t got = ::read(wake_.get(), &counter, sizeof counter);
            woken = true;
        } else if (events[i].data.u64 == kTimeoutsId) {
            runDueTimeouts();
        } else {
            runWatch(events[i].data.u64, events[i].events);
        }
    }
    return woken;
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
    if (handleEvents(events, count)) {
        workWaiting = true;
    }
    if (!workWaiting) {
        // A callback may have submitted work of its own.
        std::lock_guard lock(mutex_);
        workWaiting = localWork_;
    }
    if (workWaiting) {
        runWaitingWork();
    }
    currentLoop = previous;
}

int EventLoop::runReadyWatches() {
    epoll_event events[kMaxEvents];
    const int count = epoll_wait(epoll_.get(), events, kMaxEvents, 0);
    if (handleEvents(events, count)) {
        runWaitingWork();
    }
    return count < 0 ? 0 : count;
}

void EventLoop::runWatch(WatchId id, std::uint32_t events) {
    std::shared_ptr<WatchCallback> callback;
    {
        std::lock_guard lock(mutex_);
        const auto it = watches_.find(id);
        // Gone: unwatched by an earlier callback of this round.
        if (it == watches_.end()) {
            return;
        }
        callback = it->second->callback;
        if (it->second->mode == WatchMode::oneShot) {
            epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, it->second->fd, nullptr);
            watches_.erase(it);
        }
        running_ = true;
    }
    applyTimerSlack();
    (*callback)(events);
    // The callback may have unwatched itself: the last reference can be this
    // one, and it goes here, on the loop's thread.
    callback.reset();
    setRunning(false);
}

void EventLoop::runDueTimeouts() {
    std::uint64_t expirations = 0;
    [[maybe_unused]] const ssize_t got = ::read(timerFd_.get(), &expirations, sizeof expirations);
    const std::uint64_t now = timeoutClockNow();
    // Only what is due now, one at a time: a timeout may cancel another that
    // is due as well, or add one (that runs in a later round at the earliest).
    TimeoutId newest = 0;
    {
        // Expired, so disarmed: armTimeoutsLocked() must set it again even
        // for the same deadline.
        std::lock_guard lock(mutex_);
        armedDeadline_ = 0;
        newest = nextTimeoutId_;
    }
    std::vector<Timeout> addedMeanwhile;
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard lock(mutex_);
            while (!timeoutHeap_.empty()) {
                const Timeout top = timeoutHeap_.front();
                if (top.deadline > now) {
                    break;
                }
                std::pop_heap(timeoutHeap_.begin(), timeoutHeap_.end(), laterTimeout);
                timeoutHeap_.pop_back();
                if (top.id >= newest) {
                    addedMeanwhile.push_back(top);  // for a later round
                    continue;
                }
                const auto it = timeouts_.find(top.id);
                if (it != timeouts_.end()) {
                    work = std::move(it->second);
                    timeouts_.erase(it);
                    break;
                }
            }
            if (!work) {
                for (const Timeout& timeout : addedMeanwhile) {
                    timeoutHeap_.push_back(timeout);
                    std::push_heap(timeoutHeap_.begin(), timeoutHeap_.end(), laterTimeout);
                }
                armTimeoutsLocked();
                return;
            }
            running_ = true;
        }
        applyTimerSlack();
        work();
        work = nullptr;
        setRunning(false);
    }
}

void EventLoop::armTimeoutsLocked() {
    // Cancelled timeouts on top are dropped here; the heap is compacted when
    // they make up most of it.
    while (!timeoutHeap_.empty() && timeouts_.count(timeoutHeap_.front().id) == 0) {
        std::pop_heap(timeoutHeap_.begin(), timeoutHeap_.end(), laterTimeout);
        timeoutHeap_.pop_back();
    }
    if (timeoutHeap_.size() > 64 && timeoutHeap_.size() > 2 * timeouts_.size()) {
        std::erase_if(timeoutHeap_,
                      [this](const Timeout& t) { return timeouts_.count(t.id) == 0; });
        std::make_heap(timeoutHeap_.begin(), timeoutHeap_.end(), laterTimeout);
    }
    // A zero it_value would disarm: a deadline at the clock's epoch is due.
    // Under a virtual clock the clock fires the timeouts: disarmed.
    const std::uint64_t deadline = timeoutHeap_.empty() || TimerRegistry::instance().isVirtual()
                                       ? 0
                                       : std::max<std::uint64_t>(timeoutHeap_.front().deadline, 1);
    if (deadline == armedDeadline_) {
        return;
    }
    itimerspec setting{};
    setting.it_value.tv_sec = static_cast<time_t>(deadline / 1'000'000'000);
    setting.it_value.tv_nsec = static_cast<long>(deadline % 1'000'000'000);
    timerfd_settime(timerFd_.get(), TFD_TIMER_ABSTIME, &setting, nullptr);
    armedDeadline_ = deadline;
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

EventLoop::WatchId EventLoop::watch(int fd, std::uint32_t events, WatchMode mode,
                                    WatchCallback callback) {
    auto watch = std::make_shared<Watch>(
        Watch{fd, mode, std::make_shared<WatchCallback>(std::move(callback))});
    std::lock_guard lock(mutex_);
    const WatchId id = nextWatchId_++;
    epoll_event event{};
    event.events = events | (mode == WatchMode::oneShot ? EPOLLONESHOT : 0u);
    event.data.u64 = id;
    // Added under the lock: an event can reach runWatch() only once the
    // watch is in the map.
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) {
        return 0;
    }
    watches_.emplace(id, std::move(watch));
    return id;
}

bool EventLoop::modifyWatch(WatchId id, std::uint32_t events) {
    std::lock_guard lock(mutex_);
    const auto it = watches_.find(id);
    if (it == watches_.end()) {
        return false;
    }
    epoll_event event{};
    event.events = events | (it->second->mode == WatchMode::oneShot ? EPOLLONESHOT : 0u);
    event.data.u64 = id;
    return epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, it->second->fd, &event) == 0;
}

void EventLoop::unwatch(WatchId id) {
    std::shared_ptr<Watch> watch;
    {
        std::lock_guard lock(mutex_);
        const auto it = watches_.find(id);
        if (it == watches_.end()) {
            return;
        }
        watch = std::move(it->second);
        watches_.erase(it);
        epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, watch->fd, nullptr);
    }
    if (!isCurrent()) {
        // The callback's captures die on the loop's thread, after a call
        // that may be under way (here, if the loop has exited).
        post([watch = std::move(watch)]() mutable { watch.reset(); });
    }
}

std::size_t EventLoop::watchCount() const {
    std::lock_guard lock(mutex_);
    return watches_.size();
}

EventLoop::TimeoutId EventLoop::runAt(std::uint64_t deadlineNanoseconds,
                                      std::function<void()> work) {
    std::lock_guard lock(mutex_);
    const TimeoutId id = nextTimeoutId_++;
    timeouts_.emplace(id, std::move(work));
    timeoutHeap_.push_back(Timeout{deadlineNanoseconds, id});
    std::push_heap(timeoutHeap_.begin(), timeoutHeap_.end(), laterTimeout);
    armTimeoutsLocked();
    return id;
}

EventLoop::TimeoutId EventLoop::runAfter(std::chrono::nanoseconds delay,
                                         std::function<void()> work) {
    const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(delay.count(), 0));
    return runAt(timeoutClockNow() + ns, std::move(work));
}

std::optional<std::uint64_t> EventLoop::nextTimeoutDeadline() const {
    std::lock_guard lock(mutex_);
    std::optional<std::uint64_t> earliest;
    for (const Timeout& timeout : timeoutHeap_) {
        if (timeouts_.count(timeout.id) != 0 && (!earliest || timeout.deadline < *earliest)) {
            earliest = timeout.deadline;
        }
    }
    return earliest;
}

void EventLoop::fireDueTimeouts() {
    post([this] { runDueTimeouts(); });
}

void EventLoop::moveTimeoutsToTimeline(std::int64_t offset) {
    std::lock_guard lock(mutex_);
    for (Timeout& timeout : timeoutHeap_) {
        const std::int64_t moved = static_cast<std::int64_t>(timeout.deadline) + offset;
        timeout.deadline = static_cast<std::uint64_t>(std::max<std::int64_t>(moved, 0));
    }
    std::make_heap(timeoutHeap_.begin(), timeoutHeap_.end(), laterTimeout);
    armedDeadline_ = ~std::uint64_t{0};  // set again, also when it was disarmed
    armTimeoutsLocked();
}

bool EventLoop::cancelTimeout(TimeoutId id) {
    std::function<void()> work;
    {
        std::lock_guard lock(mutex_);
        const auto it = timeouts_.find(id);
        if (it == timeouts_.end()) {
            return false;
        }
        work = std::move(it->second);
        timeouts_.erase(it);
        armTimeoutsLocked();
    }
    if (work && !isCurrent()) {
        post([work = std::move(work)]() mutable { work = nullptr; });
    }
    return true;
}

void EventLoop::clearTimerSlack(std::uint64_t id) {
    std::lock_guard lock(mutex_);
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
