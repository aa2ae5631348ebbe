#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>

#include "platform/dispatch/event_loop.h"
#include "platform/media/unique_fd.h"
#include "platform/sysext/daemon/extension_installer.h"
#include "platform/sysext/daemon/extension_limits.h"
#include "platform/sysext/daemon/extension_log.h"
#include "platform/sysext/daemon/room_claims.h"

namespace platform::sysext {

// Starts an installed extension's process: sandboxed (extension_sandbox.h),
// within its limits (extension_limits.h), with an allow-listed environment
// (extension_environment.h), in a room of its own for its camera sockets
// (room_claims.h), the leader of its own process group, with
// PR_SET_PDEATHSIG(SIGKILL) so it dies with the manager, its standard output
// and error going to its log through the manager (extension_log.h), in
// paths::workDirectory(identifier).
//
// Thread rules: one thread (the manager's loop).
class ExtensionLauncher {
public:
    explicit ExtensionLauncher(const ExtensionInstaller& installer);
    ~ExtensionLauncher();
    ExtensionLauncher(const ExtensionLauncher&) = delete;
    ExtensionLauncher& operator=(const ExtensionLauncher&) = delete;

    // The loop that reads the logs and watches the rooms; before launch().
    void attach(std::shared_ptr<dispatch::EventLoop> loop);

    // The new process's pid, or 0 with error set (a failed exec included:
    // the child reports it through a pipe before it ends).
    pid_t launch(const std::string& identifier, foundation::Error* error = nullptr);

    // Signals the process group led by pid. A SIGTERM that the extension
    // cannot take yet (inside its sandbox SIGTERM is ignored until
    // orvik-sysext-enter hands it over, just before the extension runs)
    // becomes SIGKILL: nothing of the extension has run, so nothing is lost,
    // and a stop right after a start does not wait out the grace period.
    void signal(pid_t leader, int signal);

    // A reaped extension: its log is read to the end, its claims are given
    // up and its room emptied (a socket left by a killed camera goes).
    // Call it before the supervisor hears of the end (which may start the
    // extension again).
    void ended(pid_t pid);

    // In a child between fork and exec: default signal handling, nothing
    // blocked.
    static void resetSignalsInChild();

private:
    struct Running {
        std::string identifier;
        UniqueFD ready;  // one byte once the extension takes SIGTERM
        bool takesSigterm = false;
        std::unique_ptr<ExtensionLog> log;
        std::unique_ptr<RoomClaims> room;
    };

    const ExtensionInstaller& installer_;
    const ExtensionLimits limits_;
    std::shared_ptr<dispatch::EventLoop> loop_;
    std::map<pid_t, Running> running_;
    bool sandboxNoted_ = false;  // the sandbox's note is logged once
};

}  // namespace platform::sysext
