#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/cmio/wire/socket_server.h"
#include "platform/dispatch/event_loop.h"
#include "platform/foundation/error.h"
#include "platform/media/unique_fd.h"
#include "platform/sysext/daemon/extension_bundle_check.h"
#include "platform/sysext/daemon/extension_installer.h"
#include "platform/sysext/daemon/extension_settings.h"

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
    // Written to (one byte) once the socket listens, then closed.
    int readyFd = -1;
    // This program, for the autostart entry.
    std::string executablePath;

    // Defaults, overridden by ORVIK_SYSEXTD_RESTART_DELAY_MS,
    // ORVIK_SYSEXTD_RESTART_DELAY_MAX_MS, ORVIK_SYSEXTD_STABLE_RUN_MS,
    // ORVIK_SYSEXTD_STOP_GRACE_MS, ORVIK_SYSEXTD_FIRST_MESSAGE_MS and
    // ORVIK_SYSEXTD_REPLACEMENT_ANSWER_MS (tests shorten them).
    static ManagerOptions fromEnvironment();
};

// orvik-sysextd: one per user, single-threaded: one dispatch::EventLoop
// watches the listening socket (through cmio::wire::SocketServer, which
// admits clients), the clients and a signalfd for SIGCHLD/SIGTERM, and runs
// the timeouts (restart back-off, stop grace).
//
// Requests for one identifier run one after another in arrival order; each
// goes through its stages (check, replacement question, approval, copy, stop
// of the old process, swap, start) without blocking the loop while it waits
// for a client, the user or a process to end. A replacement question ends
// when the client answers, leaves, or lets replacementAnswerDeadline pass
// (then as "cancel"); a wait for approval ends only with the user's answer,
// as the user may take their time.
//
// Extensions are started sandboxed (extension_sandbox.h) with
// PR_SET_PDEATHSIG(SIGKILL), so a manager that dies takes its extensions
// with it and the next one never finds a copy already serving; their
// standard output and error go to <log dir>/<identifier>.log (moved to
// .log.old once over 1 MiB), their working folder is
// paths::workDirectory(identifier).
class ManagerService {
public:
    explicit ManagerService(ManagerOptions options);
    ~ManagerService();

    // Returns the process's exit status: 0 after SIGTERM/SIGINT or when
    // another manager already runs, 1 when it cannot set itself up.
    int run();

private:
    using Clock = std::chrono::steady_clock;
    struct Client;
    struct Operation;
    struct Process;

    bool setUp();
    void loop();
    std::uint64_t addTimer(std::chrono::milliseconds delay, std::function<void()> work);
    void cancelTimer(std::uint64_t* id);

    void admitClient(cmio::wire::SocketServer::Greeted greeted);
    void readSignals();
    void readClient(int fd);
    void dropClient(int fd);
    bool handleMessage(Client& client, const nlohmann::json& message);
    void reply(Client& client, bool ok, const std::string& message);
    nlohmann::json listState() const;
    void approveCommand(Client& client, const std::string& identifier);
    void developerModeCommand(Client& client, bool enabled);

    void enqueue(std::shared_ptr<Operation> operation);
    void start(const std::shared_ptr<Operation>& op);
    void send(const Operation& op, const nlohmann::json& message);
    void finish(std::shared_ptr<Operation> op, std::optional<foundation::Error> error);
    void beginActivation(const std::shared_ptr<Operation>& op);
    void answerReplacement(const std::shared_ptr<Operation>& op, bool replace);
    void requireApproval(const std::shared_ptr<Operation>& op);
    void approved(const std::shared_ptr<Operation>& op);
    void install(const std::shared_ptr<Operation>& op);
    void beginDeactivation(const std::shared_ptr<Operation>& op);
    std::shared_ptr<Operation> waitingForApproval(const std::string& identifier) const;
    void launchPrompt(const std::shared_ptr<Operation>& op);
    void updateAutostart();

    bool startProcess(const std::string& identifier, std::string* error);
    void stopProcess(const std::string& identifier, std::function<void()> then);
    void reapChildren();
    void processExited(const std::string& identifier, int status);
    void promptExited(std::uint64_t operationId, pid_t pid, int status);
    void scheduleRestart(const std::string& identifier);
    void shutDown();

    ManagerOptions options_;
    ExtensionSettings settings_;
    ExtensionInstaller installer_;
    std::shared_ptr<dispatch::EventLoop> loop_;
    std::unique_ptr<cmio::wire::SocketServer> server_;
    UniqueFD signals_;
    UniqueFD lock_;
    std::string socketPath_;
    bool running_ = true;
    bool shuttingDown_ = false;
    bool sandboxNoted_ = false;

    std::map<int, std::unique_ptr<Client>> clients_;
    std::map<std::string, std::deque<std::shared_ptr<Operation>>> queues_;
    std::map<std::uint64_t, std::shared_ptr<Operation>> operations_;
    std::map<std::string, Process> processes_;
    std::map<pid_t, std::string> extensionPids_;
    std::string peerRefusal_;  // the last reason checkPeer gave
    std::map<pid_t, std::uint64_t> promptPids_;
    std::uint64_t nextId_ = 1;
};

}  // namespace platform::sysext
