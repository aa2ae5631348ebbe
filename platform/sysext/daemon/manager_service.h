#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/dispatch/event_loop.h"
#include "platform/dispatch/loop_queue.h"
#include "platform/media/unique_fd.h"
#include "platform/sysext/daemon/camera_gate_keeper.h"
#include "platform/sysext/daemon/extension_installer.h"
#include "platform/sysext/daemon/extension_launcher.h"
#include "platform/sysext/daemon/extension_settings.h"
#include "platform/sysext/daemon/extension_supervisor.h"
#include "platform/sysext/daemon/idle_watch.h"
#include "platform/sysext/daemon/manager_clients.h"
#include "platform/sysext/daemon/request_pipeline.h"

namespace platform::sysext {

struct ManagerOptions {
    // Restart back-off: the first restart after this delay, each further one
    // after twice the last, at most restartDelayMax; a run of stableRun
    // resets it.
    std::chrono::milliseconds restartDelay{1000};
    std::chrono::milliseconds restartDelayMax{60000};
    std::chrono::milliseconds stableRun{30000};
    // SIGTERM, then SIGKILL after this.
    std::chrono::milliseconds stopGrace{5000};
    // A connection that sends nothing this long after it connected is
    // closed: silent ones must not use up the clients' room.
    std::chrono::milliseconds firstMessageDeadline{5000};
    // A replacement question the requesting client leaves unanswered this
    // long counts as "cancel", so the requests queued behind it run.
    std::chrono::milliseconds replacementAnswerDeadline{60000};
    // With nothing installed, no request, nothing waiting for approval and
    // no client connected for this long, the manager exits (status 0); the
    // next client starts it again. Zero: it never exits on its own.
    std::chrono::milliseconds idleExit{60000};
    // Written to (one byte) once the socket listens, then closed.
    int readyFd = -1;
    // This program, for the autostart entry.
    std::string executablePath;

    // Defaults, overridden by ORVIK_SYSEXTD_RESTART_DELAY_MS,
    // ORVIK_SYSEXTD_RESTART_DELAY_MAX_MS, ORVIK_SYSEXTD_STABLE_RUN_MS,
    // ORVIK_SYSEXTD_STOP_GRACE_MS, ORVIK_SYSEXTD_FIRST_MESSAGE_MS,
    // ORVIK_SYSEXTD_REPLACEMENT_ANSWER_MS and ORVIK_SYSEXTD_IDLE_EXIT_MS
    // (tests shorten them).
    static ManagerOptions fromEnvironment();
};

// orvik-sysextd: one per user, single-threaded. It wires the manager's
// parts on one dispatch::EventLoop: ManagerClients (the socket and the
// protocol), RequestPipeline (each identifier's requests, stage by stage),
// ExtensionSupervisor (the extensions' processes, started by
// ExtensionLauncher in the sandbox), and a signalfd for SIGCHLD (children
// are reaped here and handed to the supervisor or the pipeline) and
// SIGTERM/SIGINT/SIGHUP (stop the extensions, then leave). The parts' timers
// run on a LoopQueue over the same loop. An IdleWatch ends the manager once
// it has had nothing to look after for options.idleExit.
//
// Extensions run with PR_SET_PDEATHSIG(SIGKILL), so a manager that dies
// takes its extensions with it and the next one never finds a copy already
// serving.
//
// Thread rules: construct and run() on one thread; everything runs there.
class ManagerService {
public:
    explicit ManagerService(ManagerOptions options);
    ~ManagerService();
    ManagerService(const ManagerService&) = delete;
    ManagerService& operator=(const ManagerService&) = delete;

    // Returns the process's exit status: 0 after SIGTERM/SIGINT, after the
    // idle exit or when another manager already runs, 1 when it cannot set
    // itself up.
    int run();

private:
    bool setUp();
    bool takeLock();
    UniqueFD listenOnSocket();
    void startInstalled();
    void readSignals();
    void reapChildren();
    void shutDown();
    // Nothing installed, no request, no extension process, no connection.
    bool idle() const;
    void leaveIdle();

    ManagerOptions options_;
    ExtensionSettings settings_;
    ExtensionInstaller installer_;
    ExtensionLauncher launcher_;
    std::shared_ptr<dispatch::EventLoop> loop_;
    std::shared_ptr<dispatch::LoopQueue> queue_;
    std::unique_ptr<CameraGateKeeper> gateKeeper_;  // before the supervisor: it asks it
    std::unique_ptr<ExtensionSupervisor> supervisor_;
    std::unique_ptr<RequestPipeline> pipeline_;
    std::unique_ptr<ManagerClients> clients_;
    std::unique_ptr<IdleWatch> idleWatch_;
    UniqueFD signals_;
    UniqueFD lock_;
    std::string socketPath_;
    bool running_ = true;
    bool shuttingDown_ = false;
};

}  // namespace platform::sysext
