#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "tools/capture/wakeup.h"

namespace orvik::capture {

// Makes the calls that wait for a camera's reply (starting or stopping a
// stream, looking at the providers, which greets a camera that is new to this
// process) on one long-lived thread, so that the thread that asks stops
// waiting at once when the wakeup's stop comes: the camera library waits
// seconds for a camera that does not answer (stopped, starved).
//
// Calls that the library answers from what it already holds (a device's
// 'livn', a stream's frame duration, a source stream's queue, statistics)
// need none of this: make them directly.
//
// After a stop no call starts. A call that was running when the stop came
// goes on alone and ends unobserved, so it must own everything it touches;
// ask() keeps its result in storage shared with the call.
//
// Thread rules: call() and ask() from one thread at a time. The caller's
// thread ("camera-call") starts at the first call, with the signal mask of
// the thread that made it; it ends after the object is destroyed, once the
// call it may still be making returns.
class CameraCaller {
public:
    // `wakeup` must outlive the object.
    explicit CameraCaller(Wakeup& wakeup);
    ~CameraCaller();
    CameraCaller(const CameraCaller&) = delete;
    CameraCaller& operator=(const CameraCaller&) = delete;

    // Runs `call` on the caller's thread and waits until it returns (true) or
    // until a stop (false), whichever comes first.
    bool call(std::function<void()> call);
    // The same for a call with a result: nullopt at a stop.
    template <typename Call>
    auto ask(Call call) -> std::optional<decltype(call())> {
        using Result = decltype(call());
        auto result = std::make_shared<std::optional<Result>>();
        if (!this->call([result, call = std::move(call)] { result->emplace(call()); })) {
            return std::nullopt;
        }
        return std::move(*result);
    }
    // Whether a stop left a call running (the camera did not answer it).
    bool leftCallBehind() const { return leftCallBehind_; }

private:
    struct Shared;  // what the caller's thread uses; it holds a reference

    Wakeup& wakeup_;
    std::shared_ptr<Shared> shared_;
    bool started_ = false;
    bool leftCallBehind_ = false;
};

}  // namespace orvik::capture
