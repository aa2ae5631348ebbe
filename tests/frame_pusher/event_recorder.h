#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "host-app/frame_pusher.h"

// Readable events in test failure output (found by argument-dependent lookup:
// the event types are nested in FramePusher, in the global namespace).
void PrintTo(const FramePusher::Running& event, std::ostream* out);
void PrintTo(const FramePusher::Message& event, std::ostream* out);
void PrintTo(const FramePusher::Pushed& event, std::ostream* out);
void PrintTo(const FramePusher::Skipped& event, std::ostream* out);

namespace orvik::test {

// Collects a FramePusher's events (they arrive on the pusher's queue) and lets
// the test wait for a condition on them with a deadline.
//
// Thread rules: callable from any thread. Must outlive the pusher it records.
class EventRecorder {
public:
    using Event = FramePusher::Event;
    using Events = std::vector<Event>;

    // Generous: sanitizer builds on a loaded machine render slowly.
    static constexpr std::chrono::milliseconds kTimeout{20000};

    FramePusher::Report callback();

    Events events() const;
    // True once `condition` holds for the events so far; false at the deadline.
    bool waitUntil(const std::function<bool(const Events&)>& condition,
                   std::chrono::milliseconds timeout = kTimeout) const;
    bool waitForCount(const Event& event, std::size_t count,
                      std::chrono::milliseconds timeout = kTimeout) const;

    // The events as text for failure messages, ticks collapsed:
    // "message(Connected ...), running(true), pushed x3, skipped x12".
    static std::string describe(const Events& events);
    static std::size_t count(const Events& events, const Event& event);
    // The events that are not ticks (pushed, skipped), in order.
    static Events withoutTicks(const Events& events);
    static bool isTick(const Event& event);

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Events events_;
};

}  // namespace orvik::test
