/*
 * Supplies host time: CMClock asks whatever HostTimeSource is installed at each call, falling back
 * to CLOCK_MONOTONIC, and CMClockGetTime wraps the result in a nanosecond CMTime.
 */
#include "platform/media/host_clock.h"

#include <time.h>

#include <atomic>

namespace platform::media {

namespace {

std::atomic<const HostTimeSource*> installedSource{nullptr};

}  // namespace

std::uint64_t monotonicNanoseconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

void setHostTimeSource(const HostTimeSource* source) {
    // Release here pairs with the acquire in hostTimeSource, so a reading thread sees the source
    // fully constructed.
    installedSource.store(source, std::memory_order_release);
}

const HostTimeSource* hostTimeSource() {
    return installedSource.load(std::memory_order_acquire);
}

std::uint64_t CMClock::nowNanoseconds() const {
    const HostTimeSource* source = hostTimeSource();
    return source != nullptr ? source->nowNanoseconds() : monotonicNanoseconds();
}

// Every call returns the address of the same static clock.
CMClockRef CMClockGetHostTimeClock() {
    static const CMClock clock;
    return &clock;
}

CMTime CMClockGetTime(CMClockRef clock) {
    if (clock == nullptr) {
        return kCMTimeInvalid;
    }
    return CMTimeMake(static_cast<std::int64_t>(clock->nowNanoseconds()), 1'000'000'000);
}

}  // namespace platform::media
