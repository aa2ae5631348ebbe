#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

#include "platform/dispatch/event_loop.h"

namespace platform::sysext {

// Runs the camera gate (orvik-camera-gate) outside every sandbox while any
// extension runs: the gate publishes each running camera as a PipeWire
// node, so that no extension needs a PipeWire connection of its own. The
// extensions are told so through their environment (ORVIK_CAMERA_GATE=
// supervised: a camera under the manager never starts a gate itself).
//
// The gate ends by itself a while after the last camera went; it is started
// again with the next extension, and restarted (after restartDelay, doubled
// up to restartDelayMax) when it ends while extensions run. It dies with
// the manager (PR_SET_PDEATHSIG), like the extensions. Its standard output
// and error go to <log dir>/orvik-camera-gate.log.
//
// Thread rules: every method on the manager's loop thread.
class CameraGateKeeper {
public:
    struct Options {
        std::chrono::milliseconds restartDelay{1000};
        std::chrono::milliseconds restartDelayMax{60000};
    };
    using ExtensionsRun = std::function<bool()>;

    // Sets ORVIK_CAMERA_GATE=supervised in this process's environment,
    // which the extensions inherit.
    CameraGateKeeper(dispatch::EventLoop& loop, Options options, ExtensionsRun extensionsRun);
    ~CameraGateKeeper();
    CameraGateKeeper(const CameraGateKeeper&) = delete;
    CameraGateKeeper& operator=(const CameraGateKeeper&) = delete;

    // An extension started: the gate runs from now on.
    void extensionStarted();
    // A reaped child: true if it was the gate.
    bool exited(pid_t pid, int status);
    pid_t pid() const { return pid_; }

private:
    void start();

    dispatch::EventLoop& loop_;
    const Options options_;
    const ExtensionsRun extensionsRun_;
    pid_t pid_ = 0;
    std::chrono::milliseconds delay_;
    dispatch::EventLoop::TimeoutId restart_ = 0;
    bool missingLogged_ = false;
};

}  // namespace platform::sysext
