#pragma once

#include <csignal>
#include <functional>
#include <thread>

#include "platform/media/unique_fd.h"

namespace orvik::capture {

// Turns SIGINT and SIGTERM into a call of `onSignal` on a thread of its own,
// where it may take locks (a signal handler may not), so a recording can end
// cleanly with a complete file.
//
// Construct it before any other thread starts: it blocks the two signals in
// the constructing thread, and threads created later (the camera library's)
// inherit that mask, so the signals reach nobody but the watcher.
//
// Thread rules: construct and destroy on the main thread; onSignal runs on the
// watcher's thread, once per signal.
class SignalWatcher {
public:
    explicit SignalWatcher(std::function<void(int signalNumber)> onSignal);
    ~SignalWatcher();
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

    // False when the signals could not be watched; they then keep their
    // default action.
    bool isValid() const { return thread_.joinable(); }

private:
    void run();

    std::function<void(int)> onSignal_;
    sigset_t previousMask_{};
    platform::UniqueFD signalFd_;
    platform::UniqueFD stopFd_;
    std::thread thread_;
};

}  // namespace orvik::capture
