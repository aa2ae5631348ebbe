#pragma once

#include <cstdint>

#include "platform/media/cm_time.h"

namespace platform::media {

// Where host time comes from. By default CLOCK_MONOTONIC; tests install a
// virtual source (dispatch::VirtualClock) so timers and the clock move together.
class HostTimeSource {
public:
    virtual ~HostTimeSource() = default;
    virtual std::uint64_t nowNanoseconds() const = 0;
};

// The host clock. Not owned by callers; lives for the process.
class CMClock {
public:
    // Current time in nanoseconds of the installed source.
    std::uint64_t nowNanoseconds() const;
};
using CMClockRef = const CMClock*;

CMClockRef CMClockGetHostTimeClock();
// Host time as a CMTime with timescale 1,000,000,000.
CMTime CMClockGetTime(CMClockRef clock);

// CLOCK_MONOTONIC in nanoseconds, whatever source is installed.
std::uint64_t monotonicNanoseconds();

// Installs a time source for the whole process (nullptr restores the real
// clock). The source must outlive its installation. Callable from any thread.
void setHostTimeSource(const HostTimeSource* source);
// The installed virtual source, or nullptr when the real clock is in use.
const HostTimeSource* hostTimeSource();

}  // namespace platform::media
