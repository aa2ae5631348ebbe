#pragma once

#include <cstdint>
#include <memory>

namespace platform::dispatch {

// Test time. While a VirtualClock exists, the host clock (media::CMClockGetTime)
// reads the virtual time and timers (timer sources, and every event loop's
// timeouts) fire only when the test advances it: no test sleeps to wait for a
// timer, and "0.4 s after the last frame" is exact. A loop whose timeout is
// due must be driven by a thread (run()) while the test advances.
//
// advance() walks the deadlines in order: for each due timer it sets the clock
// to that deadline, runs the handler on the timer's queue and waits for it (and
// for the work it submits to its own queue) before moving on. At most one
// VirtualClock exists at a time.
//
// Nothing fires outside advance() and settle(): a deadline at or before the
// current time (a timer started at DispatchTime::now()) fires in the next
// settle() or advance(0). Both wait until the queues of all live timers are
// idle; work sent to a queue without timers is not waited for. When no thread
// runs runMain(), the advancing thread drains the main queue itself. Timers made
// before the clock keep their distance to their next deadline when it is
// installed, and again when it goes.
//
// Thread rules: constructed, advanced and destroyed by the test thread.
class VirtualClock {
public:
    // Starts at startNanoseconds (a realistic non-zero host time by default).
    explicit VirtualClock(std::uint64_t startNanoseconds = 1'000'000'000'000ull);
    ~VirtualClock();
    VirtualClock(const VirtualClock&) = delete;
    VirtualClock& operator=(const VirtualClock&) = delete;

    std::uint64_t nowNanoseconds() const;
    void advance(double seconds);
    void advanceNanoseconds(std::uint64_t nanoseconds);
    // Lets work already submitted to timers' queues finish, without moving time.
    void settle();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::dispatch
