#pragma once

#include <string>

namespace platform::cmio {

// Starts the camera gate (orvik-camera-gate), the process that publishes
// every running camera as a PipeWire camera node, for a camera started by
// hand: a camera under the extension manager leaves that to the manager,
// which runs the gate outside every sandbox. The gate is one per user (it
// holds a lock in the runtime folder): one already running keeps the work
// and the new one ends at once.
//
// $ORVIK_CAMERA_GATE decides:
//   unset or empty  find the gate and start it (below);
//   "supervised"    the manager runs the gate: start nothing;
//   "off"           no PipeWire nodes;
//   a path          start that program.
// The gate is found, first found: in the build tree when this program runs
// from the build tree it was built in; beside this program; on PATH.
//
// The gate runs in a session of its own (not a child of the camera: it
// outlives it for a while, and a terminal's Ctrl-C to the camera does not
// reach it), with the camera's standard output and error and environment.
//
// Thread rules: call once, from the thread that starts the service.
class CameraGateLauncher {
public:
    static constexpr const char* kEnvironment = "ORVIK_CAMERA_GATE";
    static constexpr const char* kSupervised = "supervised";

    static void startUnlessSupervised();
    // The program startUnlessSupervised would run; empty when none.
    static std::string gateProgram();
};

}  // namespace platform::cmio
