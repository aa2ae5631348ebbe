// orvik-sysext-enter: the first program inside an extension's namespaces
// (see extension_sandbox.h). Puts up the walls that bwrap does not make
// (Landlock, seccomp; no_new_privs again) and the limits (rlimits, here
// inside the extension's user namespace), gives SIGTERM back its default
// action and says so on the ready pipe, closes every descriptor beyond the
// standard three and runs the extension.
//
//   orvik-sysext-enter --installation DIR --work DIR --providers DIR
//                      [--read-only PATH]... [--limit NAME=N]... [--ready-fd N]
//                      -- PROGRAM [ARG]...
//   orvik-sysext-enter --probe      (exit 0: the namespaces could be made)
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/foundation/command_line.h"
#include "platform/sysext/daemon/extension_limits.h"
#include "platform/sysext/daemon/extension_sandbox.h"

namespace {

constexpr const char* kUsage =
    "usage: orvik-sysext-enter --installation DIR --work DIR --providers DIR\n"
    "                          [--read-only PATH]... -- PROGRAM [ARG]...\n"
    "       orvik-sysext-enter --probe | --help | --version\n"
    "An internal helper of orvik-sysextd, which runs it inside a camera\n"
    "extension's namespaces: it adds the walls bwrap does not make (Landlock,\n"
    "seccomp, no_new_privs) and runs the extension. Not meant to be run by hand.\n"
    "Exit status: that of PROGRAM; 127 when it cannot be run.\n";

int fail(const std::string& what) {
    std::fprintf(stderr, "orvik-sysext-enter: %s\n", what.c_str());
    return 127;
}

}  // namespace

int main(int argc, char** argv) {
    using platform::sysext::ExtensionSandbox;
    if (argc == 2 && std::strcmp(argv[1], "--probe") == 0) {
        return 0;
    }
    // Alone on the line only: after "--" they belong to the extension.
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("%s\n", platform::foundation::versionLine("orvik-sysext-enter").c_str());
        return 0;
    }
    ExtensionSandbox::Paths paths;
    platform::sysext::ExtensionLimits limits;
    limits.processes = limits.memoryMiB = limits.fileMiB = 0;  // none unless told
    int readyFd = -1;
    int i = 1;
    for (; i + 1 < argc && std::strcmp(argv[i], "--") != 0; i += 2) {
        const std::string option = argv[i];
        if (option == "--installation") {
            paths.installation = argv[i + 1];
        } else if (option == "--work") {
            paths.workDirectory = argv[i + 1];
        } else if (option == "--providers") {
            paths.providersDirectory = argv[i + 1];
        } else if (option == "--read-only") {
            paths.extraReadOnly.emplace_back(argv[i + 1]);
        } else if (option == "--limit") {
            if (!limits.parseArgument(argv[i + 1])) {
                return fail(std::string("unknown limit ") + argv[i + 1]);
            }
        } else if (option == "--ready-fd") {
            readyFd = std::atoi(argv[i + 1]);
        } else {
            return fail("unknown option " + option);
        }
    }
    if (i >= argc || std::strcmp(argv[i], "--") != 0 || i + 1 >= argc ||
        paths.installation.empty() || paths.workDirectory.empty() ||
        paths.providersDirectory.empty()) {
        std::fputs(kUsage, stderr);
        return 127;
    }
    paths.executable = argv[i + 1];

    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGTERM, SIG_DFL);
    if (readyFd > 2) {
        // The manager may stop it with SIGTERM from now on.
        const char byte = 1;
        if (::write(readyFd, &byte, 1) != 1) {
            // the manager is gone; its death signal ends us
        }
    }
    // Nothing the manager's caller left open reaches the extension.
    ::close_range(3, ~0U, 0);
    if (!limits.apply(true)) {
        return fail(std::string("cannot set the limits: ") + std::strerror(errno));
    }

    ExtensionSandbox sandbox;
    std::string note;
    platform::foundation::Error error;
    if (!sandbox.prepareWalls(paths, &note, &error)) {
        return fail(error.localizedDescription);
    }
    if (!sandbox.applyWalls()) {
        return fail(std::string("cannot apply the sandbox: ") + std::strerror(errno));
    }
    ::execv(argv[i + 1], argv + i + 1);
    return fail(std::string("cannot run ") + argv[i + 1] + ": " + std::strerror(errno));
}
