#pragma once

#include <sys/types.h>

#include <string>

#include "platform/sysext/daemon/extension_installer.h"

namespace platform::sysext {

// Starts an installed extension's process: sandboxed (extension_sandbox.h),
// the leader of its own process group, with PR_SET_PDEATHSIG(SIGKILL) so it
// dies with the manager, its standard output and error appended to
// <log dir>/<identifier>.log (moved to .log.old once over 1 MiB), in
// paths::workDirectory(identifier).
//
// Thread rules: one thread (the manager's loop).
class ExtensionLauncher {
public:
    explicit ExtensionLauncher(const ExtensionInstaller& installer) : installer_(installer) {}

    // The new process's pid, or 0 with error set (a failed exec included:
    // the child reports it through a pipe before it ends).
    pid_t launch(const std::string& identifier, foundation::Error* error = nullptr);

    // In a child between fork and exec: default signal handling, nothing
    // blocked.
    static void resetSignalsInChild();

private:
    const ExtensionInstaller& installer_;
    bool sandboxNoted_ = false;  // the sandbox's note is logged once
};

}  // namespace platform::sysext
