#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/dispatch/queue.h"
#include "platform/foundation/error.h"
#include "platform/sysext/daemon/extension_installer.h"
#include "platform/sysext/daemon/extension_settings.h"
#include "platform/sysext/daemon/extension_supervisor.h"

namespace platform::sysext {

// The manager's requests. Requests for one identifier run one after another
// in arrival order; an activation goes through its stages (check, the
// replacement question when a copy is installed, approval, copy, stop of the
// old process, swap, start), a deactivation stops and removes. No stage
// blocks the loop while it waits for a client, the user or a process.
//
// A deactivation asked for while an activation of the same identifier
// waits for approval cancels that activation (and any queued behind it):
// the newer request wins.
//
// A request queued behind another one for the same identifier tells its
// client at once what the one under way does (waitingForEarlierRequest).
//
// A replacement question ends when the client answers, leaves, or lets
// replacementAnswerDeadline pass (then as "cancel"); a wait for approval ends
// only with the user's answer (the prompt, orvik-ctl, developer mode), as the
// user may take their time. The timer is a dispatch TimerSource on the queue:
// under a VirtualClock it runs on virtual time.
//
// Each request answers its client (an fd owned by the caller) with the
// protocol's messages; clientGone() says when that fd closes.
//
// Thread rules: every method on the queue's thread (the manager's loop).
class RequestPipeline {
public:
    struct Options {
        std::chrono::milliseconds replacementAnswerDeadline{60000};
        // This program, for the autostart entry.
        std::string executablePath;
    };
    struct Request {
        bool activation = true;
        std::string identifier;
        std::string applicationBundle;
        std::string extensionBundle;
        std::string applicationName;
        int clientFd = -1;
    };
    struct Waiting {
        std::string identifier;
        OSSystemExtensionProperties properties;
    };

    RequestPipeline(dispatch::QueueRef queue, Options options, ExtensionSettings& settings,
                    ExtensionInstaller& installer, ExtensionSupervisor& supervisor);
    ~RequestPipeline();
    RequestPipeline(const RequestPipeline&) = delete;
    RequestPipeline& operator=(const RequestPipeline&) = delete;

    // Queues a request (or refuses an invalid identifier at once): its id,
    // 0 when it ended already.
    std::uint64_t submit(Request request);
    // The client's answer to the replacement question; false when the
    // request asks none.
    bool answerReplacement(std::uint64_t request, bool replace);
    // The request's client is gone: nothing is sent to it any more.
    void clientGone(std::uint64_t request);

    // orvik-ctl's "approve": whether it was approved, and what to tell.
    bool approve(const std::string& identifier, std::string* message);
    // Approves every request that waits for approval (developer mode).
    void approveAllWaiting();
    // The extensions that wait for approval.
    std::vector<Waiting> waiting() const;
    // No request is queued or under way and no approval prompt runs.
    bool idle() const { return operations_.empty() && promptPids_.empty(); }

    // A reaped child: true if it was an approval prompt.
    bool promptExited(pid_t pid, int status);
    // Ends the approval prompts.
    void shutDown();

    // Writes or removes the autostart entry: wanted while anything is
    // installed.
    void updateAutostart();

private:
    struct Operation;
    using OperationRef = std::shared_ptr<Operation>;

    void send(const Operation& op, const nlohmann::json& message);
    void enqueueOperation(const OperationRef& operation);
    void replacementAnswered(const OperationRef& op, bool replace);
    void start(const OperationRef& op);
    void finish(const OperationRef& request, std::optional<foundation::Error> error);
    // Starts an installed, approved extension that does not run now (false,
    // with *message saying why, when it cannot); *message is left empty
    // when it ran already.
    bool startIfStopped(const std::string& identifier, std::string* message);
    void beginActivation(const OperationRef& op);
    void requireApproval(const OperationRef& op);
    void approved(const OperationRef& op);
    void install(const OperationRef& op);
    void beginDeactivation(const OperationRef& op);
    OperationRef waitingForApproval(const std::string& identifier) const;
    void launchPrompt(const OperationRef& op);

    const dispatch::QueueRef queue_;
    const Options options_;
    ExtensionSettings& settings_;
    ExtensionInstaller& installer_;
    ExtensionSupervisor& supervisor_;
    std::map<std::string, std::deque<OperationRef>> queues_;
    std::map<std::uint64_t, OperationRef> operations_;
    std::map<pid_t, std::uint64_t> promptPids_;
    std::uint64_t nextId_ = 1;
};

}  // namespace platform::sysext
