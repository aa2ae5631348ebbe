// orvik-sysextd: the per-user system-extension manager. Started on demand by
// the client library (or at login by its autostart entry); see
// platform/sysext/daemon/manager_service.h.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/sysext/daemon/manager_service.h"
#include "platform/sysext/sysext_paths.h"

int main(int argc, char** argv) {
    platform::sysext::ManagerOptions options = platform::sysext::ManagerOptions::fromEnvironment();
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--ready-fd") == 0 && i + 1 < argc) {
            char* end = nullptr;
            const long fd = std::strtol(argv[++i], &end, 10);
            if (end == nullptr || *end != '\0' || fd < 0 || fd > 1024) {
                std::fprintf(stderr, "orvik-sysextd: bad --ready-fd\n");
                return 2;
            }
            options.readyFd = static_cast<int>(fd);
            // Extensions started before it is written must not inherit it.
            ::fcntl(options.readyFd, F_SETFD, FD_CLOEXEC);
        } else if (std::strcmp(argv[i], "--help") == 0) {
            std::printf(
                "usage: orvik-sysextd [--ready-fd N]\n"
                "Installs, approves, runs and supervises this user's system extensions.\n"
                "Control it with orvik-ctl.\n");
            return 0;
        } else {
            std::fprintf(stderr, "orvik-sysextd: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    options.executablePath = platform::sysext::paths::executablePath();
    // Hold no folder of whoever started us.
    if (::chdir("/") != 0) {
        std::fprintf(stderr, "orvik-sysextd: cannot change to /\n");
    }
    platform::sysext::ManagerService service(std::move(options));
    return service.run();
}
