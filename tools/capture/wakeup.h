#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/media/unique_fd.h"

namespace orvik::capture {

// Wakes the recording thread: for a new frame (notify, from the camera
// library's IO thread) or for the end of the recording (requestStop, from the
// signal watcher). A notify that comes while nobody waits is kept, so a frame
// that lands between "queue empty" and "wait" is never slept through.
//
// A stop also makes stopFd() readable, so a write that waits for a slow
// reader in poll(2) wakes for it too.
//
// Thread rules: every method is callable from any thread. A Wakeup handed to
// the camera library or to callUntilStop must live for the rest of the
// process.
class Wakeup {
public:
    using Clock = std::chrono::steady_clock;

    Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    void notify();
    void requestStop();
    bool stopRequested() const;
    // Readable from the first stop on; -1 when no descriptor could be made.
    int stopFd() const { return stopFd_.get(); }
    // Returns at a notify or stop since the previous wait, or at deadline.
    void waitUntil(Clock::time_point deadline);

    // Runs `call` on a thread of its own and waits until it returns (true)
    // or until a stop (false), whichever comes first. The camera library
    // waits seconds for a camera that does not answer; a stop must not. After
    // a stop `call` is not started at all; one that was running goes on alone
    // and ends unobserved, so it must own everything it touches.
    //
    // The call's thread is named "camera-call".
    bool callUntilStop(std::function<void()> call);
    // Whether a stop left a call running (the camera did not answer it).
    bool leftCallBehind() const;
    // The same for a call with a result: nullopt at a stop. The result lives
    // in shared storage, so a call left behind writes nowhere it should not.
    template <typename Call>
    auto askUntilStop(Call call) -> std::optional<decltype(call())> {
        using Result = decltype(call());
        auto result = std::make_shared<std::optional<Result>>();
        if (!callUntilStop([result, call = std::move(call)] { result->emplace(call()); })) {
            return std::nullopt;
        }
        return std::move(*result);
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool pending_ = false;
    bool stop_ = false;
    bool leftCallBehind_ = false;
    platform::UniqueFD stopFd_;
};

}  // namespace orvik::capture
