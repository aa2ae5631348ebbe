#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/camera-gate/gate_camera.h"
#include "platform/cmio/client/hardware.h"
#include "platform/cmio/client/providers_watch.h"
#include "platform/dispatch/event_loop.h"
#include "platform/media/unique_fd.h"

namespace platform::gate {

// The camera gate: one process per user (a lock in the runtime folder)
// that publishes the source streams of every running camera as PipeWire
// camera nodes, as a capture client of each. Cameras themselves never talk
// to PipeWire, so a camera extension, contained in its sandbox, gets no
// PipeWire connection that could see, record or destroy anything.
//
// It follows the cameras through the client library: the providers folder
// is watched (ProvidersWatch) and, after each change, the devices are read
// again, then again a few times over the next seconds (a socket appears a
// moment before its camera answers). A camera that goes takes its nodes with
// it at once. With no camera left for `linger`, the gate ends; it ends at
// once when the runtime folder is removed, or on SIGTERM/SIGINT/SIGHUP.
//
// Thread rules: construct and run() on one thread; everything but the
// nodes' own work (GateCamera) runs there.
class CameraGate {
public:
    struct Options {
        std::chrono::milliseconds linger{10000};
    };

    // Lock file of the one gate of this runtime folder.
    static std::string lockPath();

    explicit CameraGate(Options options) : options_(options) {}
    ~CameraGate();
    CameraGate(const CameraGate&) = delete;
    CameraGate& operator=(const CameraGate&) = delete;

    // The exit status: 0 when it ended as it should (no camera left, another
    // gate already runs, a signal), 1 when it could not set itself up.
    int run();

private:
    enum class LockResult { taken, heldByAnother, failed };
    LockResult takeLock();
    void changed();
    void refresh();
    void scheduleLookAgain();
    void lookAgain();
    void updateLinger();
    void readSignals();

    const Options options_;
    std::shared_ptr<dispatch::EventLoop> loop_;
    std::unique_ptr<cmio::ProvidersWatch> watch_;
    UniqueFD lock_;
    UniqueFD signals_;
    std::map<cmio::CMIODeviceID, std::unique_ptr<GateCamera>> cameras_;
    // Devices that could not be published (no fitting stream); not tried again.
    std::map<cmio::CMIODeviceID, bool> passedOver_;
    dispatch::EventLoop::TimeoutId lookAgain_ = 0;
    std::size_t looksLeft_ = 0;
    std::chrono::milliseconds lookDelay_{0};
    dispatch::EventLoop::TimeoutId lingerTimeout_ = 0;
};

}  // namespace platform::gate
