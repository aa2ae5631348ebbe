#include "platform/dispatch/timer_source.h"

#include <sys/timerfd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/dispatch/loop_queue.h"
#include "platform/dispatch/timer_core.h"
#include "platform/dispatch/timer_registry.h"
#include "platform/media/host_clock.h"

namespace platform::dispatch {

namespace {

constexpr std::uint64_t kMaxTime = std::numeric_limits<std::int64_t>::max();

// The handle the caller holds. Letting go of the last one cancels the timer:
// a timer nobody can cancel any more must not run on forever.
class TimerSourceHandle final : public TimerSource {
public:
    explicit TimerSourceHandle(std::shared_ptr<TimerCore> core) : core_(std::move(core)) {}
    ~TimerSourceHandle() override { core_->cancel(); }

    void setEventHandler(std::function<void()> handler) override {
        core_->setEventHandler(std::move(handler));
    }
    void schedule(DispatchTime start, double intervalSeconds, double leewaySeconds) override {
        // Anything past the signed range means "never" (DISPATCH_TIME_FOREVER).
        const auto startNs = static_cast<std::int64_t>(std::min(start.hostNanoseconds, kMaxTime));
        core_->schedule(startNs, intervalSeconds, leewaySeconds);
    }
    void scheduleOnce(DispatchTime start, double leewaySeconds) override {
        // An interval of 0: the core's grid has one point.
        schedule(start, 0.0, leewaySeconds);
    }
    void resume() override { core_->resume(); }
    void cancel() override { core_->cancel(); }
    bool isCancelled() const override { return core_->isCancelled(); }

private:
    const std::shared_ptr<TimerCore> core_;
};

}  // namespace

DispatchTime DispatchTime::now() {
    return DispatchTime{media::CMClockGetHostTimeClock()->nowNanoseconds()};
}

DispatchTime DispatchTime::after(double seconds) {
    const std::uint64_t now = DispatchTime::now().hostNanoseconds;
    if (!std::isfinite(seconds)) {
        return DispatchTime{seconds > 0 ? kMaxTime : now};
    }
    const double target = static_cast<double>(now) + seconds * 1e9;
    if (target <= 0) {
        return DispatchTime{0};
    }
    if (target >= static_cast<double>(kMaxTime)) {
        return DispatchTime{kMaxTime};
    }
    // Offset exactly, not the sum: doubles lose nanoseconds at host-time
    // magnitudes.
    const long long offset = std::llround(seconds * 1e9);
    return DispatchTime{offset >= 0 ? now + static_cast<std::uint64_t>(offset)
                                    : now - static_cast<std::uint64_t>(-offset)};
}

TimerSourceRef TimerSource::create(QueueRef queue, std::uint32_t flags) {
    auto loopQueue = std::dynamic_pointer_cast<LoopQueue>(std::move(queue));
    if (loopQueue == nullptr) {
        std::fprintf(stderr,
                     "platform::dispatch: a timer needs a queue from Queue::create() or "
                     "mainQueue()\n");
        std::abort();
    }
    UniqueFD fd(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    if (!fd) {
        // The timer still exists (and runs under a virtual clock), it just
        // never fires on the real one: say so rather than fail silently.
        std::fprintf(stderr, "platform::dispatch: timerfd_create failed on queue \"%s\": %s\n",
                     loopQueue->label().c_str(), std::strerror(errno));
    }
    auto core = std::make_shared<TimerCore>(std::move(loopQueue), flags,
                                            TimerRegistry::instance().nextId(), std::move(fd));
    core->attach();
    return std::make_shared<TimerSourceHandle>(std::move(core));
}

}  // namespace platform::dispatch
