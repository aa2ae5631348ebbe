#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/timer_source.h"
#include "platform/foundation/error.h"

namespace platform::sysext {

// Keeps the installed extensions' processes running: starts each one (through
// a launcher: in the sandbox, see extension_launcher.h), restarts one that
// ended on its own after a back-off (restartDelay, doubled per restart up to
// restartDelayMax, back to restartDelay after a run of stableRun), and stops
// one with SIGTERM to its process group, then SIGKILL after stopGrace.
//
// Its timers are dispatch TimerSources on the given queue and it reads the
// host clock (DispatchTime::now()), so under a VirtualClock its timing rules
// run on virtual time. The owner reaps children and reports the ones that
// ended through exited().
//
// Thread rules: every method on the queue's thread (the manager's loop); the
// launcher, the signaller and the callbacks run there too.
class ExtensionSupervisor {
public:
    struct Options {
        std::chrono::milliseconds restartDelay{1000};
        std::chrono::milliseconds restartDelayMax{60000};
        std::chrono::milliseconds stableRun{30000};
        std::chrono::milliseconds stopGrace{5000};
    };
    // Starts the extension's process as the leader of its own process group:
    // its pid, or 0 with error set (error may be null).
    using Launcher = std::function<pid_t(const std::string& identifier, foundation::Error* error)>;
    // Sends signal to the process group led by pid.
    using Signaller = std::function<void(pid_t pid, int signal)>;
    // Whether the extension is still installed (a failed restart of one that
    // is not is given up).
    using InstalledCheck = std::function<bool(const std::string& identifier)>;

    enum class State { stopped, running, restarting, stopping };
    struct Status {
        State state = State::stopped;
        pid_t pid = 0;
        long restarts = 0;
    };

    ExtensionSupervisor(dispatch::QueueRef queue, Options options, Launcher launcher,
                        Signaller signaller, InstalledCheck installed);
    ~ExtensionSupervisor();
    ExtensionSupervisor(const ExtensionSupervisor&) = delete;
    ExtensionSupervisor& operator=(const ExtensionSupervisor&) = delete;

    // Starts it now; false with error when it cannot (the caller may
    // scheduleRestart()).
    bool start(const std::string& identifier, foundation::Error* error = nullptr);
    // Stops it if it runs (or cancels its pending restart), then calls then.
    void stop(const std::string& identifier, std::function<void()> then);
    // Starts it again after the current back-off delay.
    void scheduleRestart(const std::string& identifier);
    // Drops what it knows of a stopped extension (its restart count).
    void forget(const std::string& identifier);

    // A reaped child: true if it was one of the extensions.
    bool exited(pid_t pid, int status);

    // Stops every extension and starts none again; calls allStopped once
    // none runs (at once when none does).
    void shutDown(std::function<void()> allStopped);

    std::optional<Status> status(const std::string& identifier) const;
    // "exited with status 3", "was killed by signal 9 (Killed)": for logs.
    static std::string describeStatus(int waitStatus);
    // The running extensions' pids (process group leaders) and identifiers.
    const std::map<pid_t, std::string>& pids() const { return pids_; }

private:
    struct Process {
        State state = State::stopped;
        pid_t pid = 0;
        std::chrono::milliseconds delay{0};
        dispatch::TimerSourceRef restartTimer;
        dispatch::TimerSourceRef graceTimer;
        std::uint64_t started = 0;  // host nanoseconds
        long restarts = 0;
        std::vector<std::function<void()>> onStopped;
    };

    void restartNow(const std::string& identifier);
    void checkAllStopped();

    const dispatch::QueueRef queue_;
    const Options options_;
    const Launcher launcher_;
    const Signaller signaller_;
    const InstalledCheck installed_;
    std::map<std::string, Process> processes_;
    std::map<pid_t, std::string> pids_;
    bool shuttingDown_ = false;
    std::function<void()> allStopped_;
};

}  // namespace platform::sysext
