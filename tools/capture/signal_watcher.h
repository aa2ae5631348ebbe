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
// Construct it first thing in main, before any other thread starts: it
// blocks the signals in the constructing thread, and threads created later
// (the camera library's) inherit that mask, so the signals reach nobody but
// the watcher, and one that comes at once waits for it instead of taking its
// default action.
//
// A SIGINT that this process inherited as ignored stays ignored, as a shell
// arranges for background jobs: it is neither blocked nor watched. SIGTERM is
// always watched, even when inherited as ignored (a blocked signal is queued
// whatever its action).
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
