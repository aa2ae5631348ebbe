/*
 * Implements EventRecorder. callback returns a closure that appends each event under the mutex and
 * wakes any waiter. waitUntil and waitForCount block on the condition variable, rechecking their
 * predicate against the stored list. The static helpers count, filter and describe event lists,
 * and the PrintTo overloads reuse describeOne so gtest prints the same text.
 */
#include "tests/frame_pusher/event_recorder.h"

#include <algorithm>

namespace {

// Any alternative other than Running or Message prints as "pushed" if it holds Pushed and as
// "skipped" otherwise.
std::string describeOne(const FramePusher::Event& event) {
    if (const auto* running = std::get_if<FramePusher::Running>(&event)) {
        return running->value ? "running(true)" : "running(false)";
    }
    if (const auto* message = std::get_if<FramePusher::Message>(&event)) {
        return "message(" + message->text + ")";
    }
    return std::holds_alternative<FramePusher::Pushed>(event) ? "pushed" : "skipped";
}

}  // namespace

// Each overload passes the alternative to describeOne, which converts it to a temporary Event.
void PrintTo(const FramePusher::Running& event, std::ostream* out) {
    *out << describeOne(event);
}
void PrintTo(const FramePusher::Message& event, std::ostream* out) {
    *out << describeOne(event);
}
void PrintTo(const FramePusher::Pushed& event, std::ostream* out) {
    *out << describeOne(event);
}
void PrintTo(const FramePusher::Skipped& event, std::ostream* out) {
    *out << describeOne(event);
}

namespace orvik::test {

FramePusher::Report EventRecorder::callback() {
    // The closure captures this, so it must not be called after the recorder is gone. notify_all
    // runs after the lock is released, so a woken waiter does not block on the mutex right away.
    return [this](const Event& event) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(event);
        }
        changed_.notify_all();
    };
}

EventRecorder::Events EventRecorder::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

bool EventRecorder::waitUntil(const std::function<bool(const Events&)>& condition,
                              std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The predicate is checked under the lock before any wait, so a condition that already holds
    // returns at once. Because `condition` runs with mutex_ held, it must not call events(), which
    // locks the same non-recursive mutex.
    return changed_.wait_for(lock, timeout, [&] { return condition(events_); });
}

bool EventRecorder::waitForCount(const Event& event, std::size_t wanted,
                                 std::chrono::milliseconds timeout) const {
    // The test is >=, so extra occurrences beyond `wanted` still satisfy it.
    return waitUntil([&](const Events& events) { return count(events, event) >= wanted; }, timeout);
}

std::string EventRecorder::describe(const Events& events) {
    std::string text;
    for (std::size_t i = 0; i < events.size();) {
        std::size_t run = 1;
        // Only identical consecutive ticks are merged. For example, pushed, pushed, pushed,
        // skipped gives "pushed x3, skipped", while two equal messages in a row are both printed.
        while (isTick(events[i]) && i + run < events.size() && events[i + run] == events[i]) {
            ++run;
        }
        if (!text.empty()) {
            text += ", ";
        }
        text += describeOne(events[i]);
        if (run > 1) {
            text += " x" + std::to_string(run);
        }
        i += run;
    }
    return "[" + text + "]";
}

std::size_t EventRecorder::count(const Events& events, const Event& event) {
    // Uses the variant's equality, so two messages count as the same event only when their texts
    // are equal.
    return static_cast<std::size_t>(std::count(events.begin(), events.end(), event));
}

EventRecorder::Events EventRecorder::withoutTicks(const Events& events) {
    Events kept;
    std::copy_if(events.begin(), events.end(), std::back_inserter(kept),
                 [](const Event& event) { return !isTick(event); });
    return kept;
}

bool EventRecorder::isTick(const Event& event) {
    return std::holds_alternative<FramePusher::Pushed>(event) ||
           std::holds_alternative<FramePusher::Skipped>(event);
}

}  // namespace orvik::test
