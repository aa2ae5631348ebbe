#include <cstdio>
#include <cstdlib>

#include "host-app/orvik_app.h"

namespace {

bool isSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

}  // namespace

int main(int argc, char** argv) {
    // Qt would abort with a core dump when it finds no display; say it plainly.
    if (!isSet("DISPLAY") && !isSet("WAYLAND_DISPLAY") && !isSet("QT_QPA_PLATFORM")) {
        std::fprintf(stderr,
                     "QuorvaneCameraOrvik: no display (DISPLAY and WAYLAND_DISPLAY are unset).\n"
                     "Run it on a desktop, under Xvfb (xvfb-run %s), or with "
                     "QT_QPA_PLATFORM=offscreen.\n",
                     argv[0]);
        return 1;
    }
    OrvikApp app(argc, argv);
    return app.exec();
}
