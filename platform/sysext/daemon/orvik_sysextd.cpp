// orvik-sysextd: the per-user system-extension manager. Started on demand by
// the client library (or at login by its autostart entry); see
// platform/sysext/daemon/manager_service.h.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/foundation/command_line.h"
#include "platform/sysext/daemon/manager_log_file.h"
#include "platform/sysext/daemon/manager_service.h"
#include "platform/sysext/sysext_paths.h"

namespace {

constexpr const char* kProgram = "orvik-sysextd";
constexpr const char* kUsage =
    "usage: orvik-sysextd [--ready-fd N]\n"
    "Installs, approves, runs and supervises this user's system extensions.\n"
    "Control it with orvik-ctl; programs that need it start it on demand.\n"
    "\n"
    "  --ready-fd N   write one byte to file descriptor N once the socket is served\n"
    "  --help, -h     print this help and exit\n"
    "  --version      print the version and build and exit\n"
    "\n"
    "With nothing installed, no request under way and no client connected for\n"
    "ORVIK_SYSEXTD_IDLE_EXIT_MS (default 60000; 0: never) it exits by itself.\n"
    "\n"
    "Each extension runs contained, within limits set by these variables:\n"
    "  ORVIK_SYSEXTD_LIMIT_PROCESSES   processes and threads (default 512)\n"
    "  ORVIK_SYSEXTD_LIMIT_MEMORY_MB   address space in MiB (default 4096)\n"
    "  ORVIK_SYSEXTD_LIMIT_FOLDER_MB   its working folder and /tmp, each (default 64)\n"
    "  ORVIK_SYSEXTD_LIMIT_FILE_MB     one file in MiB (default 64)\n"
    "  ORVIK_SYSEXTD_LIMIT_LOG_KB      its log in KiB, moved aside while it runs\n"
    "                                  (default 1024)\n"
    "\n"
    "Logs: $XDG_STATE_HOME/orvik/sysext/orvik-sysextd.log (default\n"
    "~/.local/state/orvik/sysext), whoever starts it; moved to .log.old past 1 MiB.\n"
    "Exit status: 0 after SIGTERM or SIGINT, after the idle time, or when another\n"
    "manager already runs, 1 cannot set itself up, 2 bad arguments.\n";

}  // namespace

int main(int argc, char** argv) {
    // Environment defaults come first; the command line only adds readyFd and executablePath on
    // top of them.
    platform::sysext::ManagerOptions options = platform::sysext::ManagerOptions::fromEnvironment();
    const auto line = platform::foundation::CommandLine::parse(
        {argv + 1, argv + argc}, {{"--ready-fd", platform::foundation::OptionValue::required}});
    // A status here ends the program at once with it, without starting the manager.
    if (const auto status = line.finish(kProgram, kUsage)) {
        return *status;
    }
    if (const auto text = line.value("--ready-fd")) {
        char* end = nullptr;
        const long fd = std::strtol(text->c_str(), &end, 10);
        // Rejects an empty value, trailing characters ("3x" stops end at 'x'), negatives and
        // anything above 1024; "7" parses to 7 with end on the terminating NUL.
        if (text->empty() || end == nullptr || *end != '\0' || fd < 0 || fd > 1024) {
            return platform::foundation::commandLineError(
                kProgram, "--ready-fd needs a file descriptor number, not \"" + *text + "\"",
                kUsage);
        }
        // ManagerService writes its single byte here once the socket listens, then closes it.
        options.readyFd = static_cast<int>(fd);
        // Extensions started before it is written must not inherit it.
        ::fcntl(options.readyFd, F_SETFD, FD_CLOEXEC);
    }
    // One log whoever started us; without it, the lines go where they did.
    if (std::string why; !platform::sysext::ManagerLogFile::redirectStandardStreams(&why)) {
        // The redirect failed, so this still reaches whatever stderr the caller gave.
        std::fprintf(stderr, "orvik-sysextd: no log file (%s); logging here\n", why.c_str());
    }
    // Written into the autostart entry while any extension is installed, so a login starts this
    // same program.
    options.executablePath = platform::sysext::paths::executablePath();
    // Hold no folder of whoever started us.
    if (::chdir("/") != 0) {
        std::fprintf(stderr, "orvik-sysextd: cannot change to /\n");
    }
    // run blocks on the event loop until a signal, the idle exit or a failed setup, and its status
    // becomes the process's exit status.
    platform::sysext::ManagerService service(std::move(options));
    return service.run();
}
