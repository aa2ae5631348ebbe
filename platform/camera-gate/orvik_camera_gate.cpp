// orvik-camera-gate: publishes every running camera of this user as a
// PipeWire camera node (platform/camera-gate/camera_gate.h). Started by the
// extension manager while a camera extension runs, or by a camera started
// by hand; one runs per runtime folder.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/camera-gate/camera_gate.h"
#include "platform/foundation/command_line.h"
#include "platform/log/log.h"
#include "platform/pipewire/pipewire_library.h"

namespace {

constexpr const char* kProgram = "orvik-camera-gate";
constexpr const char* kUsage =
    "usage: orvik-camera-gate\n"
    "Publishes this user's running cameras as PipeWire camera nodes, as a\n"
    "capture client of each; started by the extension manager or by a camera.\n"
    "\n"
    "  --help, -h     print this help and exit\n"
    "  --version      print the version and build and exit\n"
    "\n"
    "One runs per camera service folder (a lock there). With no camera for\n"
    "ORVIK_CAMERA_GATE_LINGER_MS (default 10000) it exits by itself.\n"
    "Exit status: 0 when no camera is left, another gate runs, PipeWire cannot\n"
    "be loaded or after SIGTERM; 1 cannot set itself up, 2 bad arguments.\n";

}  // namespace

int main(int argc, char** argv) {
    const auto line = platform::foundation::CommandLine::parse({argv + 1, argv + argc}, {});
    if (const auto status = line.finish(kProgram, kUsage)) {
        return *status;
    }
    // Hold no folder of whoever started us.
    if (::chdir("/") != 0) {
        std::fprintf(stderr, "%s: cannot change to /\n", kProgram);
    }
    if (platform::pipewire::PipeWireLibrary::load() == nullptr) {
        const platform::log::Logger logger("platform.gate", "gate");
        logger.error("PipeWire cameras are off: %s cannot be loaded",
                     platform::pipewire::PipeWireLibrary::libraryName());
        return 0;
    }
    platform::gate::CameraGate::Options options;
    if (const char* linger = std::getenv("ORVIK_CAMERA_GATE_LINGER_MS")) {
        char* end = nullptr;
        const long long ms = std::strtoll(linger, &end, 10);
        if (*linger != '\0' && end != nullptr && *end == '\0' && ms >= 0) {
            options.linger = std::chrono::milliseconds(ms);
        }
    }
    platform::gate::CameraGate gate(options);
    return gate.run();
}
