/*
 * Parses the arguments, checks that a display can be reached, then builds OrvikApp and runs its
 * event loop. finish() yields an exit status when the program must end now (help, version or bad
 * arguments) and nothing when it should go on. The display check comes before any Qt object
 * exists, so a missing display ends with status 1 and a message instead of Qt's abort.
 */
#include <cstdio>

#include "host-app/orvik_app.h"
#include "platform/display/display_availability.h"
#include "platform/foundation/command_line.h"

namespace {

constexpr const char* kProgram = "QuorvaneCameraOrvik";
constexpr const char* kUsage =
    "usage: QuorvaneCameraOrvik [--help | --version]\n"
    "Quorvane Camera Orvik: installs the Quorvane virtual camera and pushes a test\n"
    "pattern into it. Opens its window on the desktop (DISPLAY or WAYLAND_DISPLAY).\n"
    "\n"
    "  --help, -h   print this help and exit\n"
    "  --version    print the version and build and exit\n"
    "\n"
    "Exit status: 0 the window was closed, 1 no display to open it on,\n"
    "2 bad arguments.\n";

}  // namespace

int main(int argc, char** argv) {
    const auto line = platform::foundation::CommandLine::parse({argv + 1, argv + argc}, {});
    // Help and version print and give 0; bad arguments give 2, as the usage text lists.
    if (const auto status = line.finish(kProgram, kUsage)) {
        return *status;
    }
    // Qt would abort with a core dump when it finds no display, or one that
    // does not answer; say it plainly.
    if (const auto problem = platform::display::DisplayAvailability::problem()) {
        std::fprintf(stderr,
                     "%s: no display (%s).\n"
                     "Run it on a desktop, under Xvfb (xvfb-run %s), or with "
                     "QT_QPA_PLATFORM=offscreen.\n",
                     kProgram, problem->c_str(), argv[0]);
        return 1;
    }
    // argc goes by reference into QGuiApplication, which may take out the Qt options it
    // understands.
    OrvikApp app(argc, argv);
    return app.exec();
}
