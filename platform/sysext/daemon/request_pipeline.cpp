/*
 * Carries each activation or deactivation request for a system extension through its stages, one
 * request per identifier at a time. submit checks the identifier, answers "accepted" and appends
 * the operation to its identifier's queue in queues_; only a queue's front is under way, and
 * finish removes an operation and starts the next front if it is still queued. An activation
 * checks the bundle, may ask the client whether to replace an installed copy, may wait for
 * approval (settings, developer mode, a forked prompt or orvik-ctl), then stages the bundle and
 * commits it once the supervisor has stopped the old process. A deactivation stops the extension,
 * then removes it and forgets its state. operations_ maps ids to live operations, and promptPids_
 * maps prompt processes to operation ids so that promptExited can route reaped children.
 */
#include "platform/sysext/daemon/request_pipeline.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/foundation/bundle.h"
#include "platform/log/log.h"
#include "platform/sysext/daemon/autostart_entry.h"
#include "platform/sysext/daemon/claim_record.h"
#include "platform/sysext/daemon/extension_launcher.h"
#include "platform/sysext/daemon/one_shot_timer.h"
#include "platform/sysext/manager_protocol.h"
#include "platform/sysext/os_system_extension_error.h"
#include "platform/sysext/sysext_paths.h"

// Passed to execve so the approval prompt gets the manager's whole environment, including the
// DISPLAY or WAYLAND_DISPLAY that launchPrompt checks.
extern char** environ;

namespace platform::sysext {

namespace {

using nlohmann::json;

const log::Logger logger("org.quorvane.sysextd", "manager");

// The shape of each side of the "replacing" message: one object for the installed copy, one for
// the new bundle.
json propertiesJson(const OSSystemExtensionProperties& p) {
    return {{"bundleIdentifier", p.bundleIdentifier},
            {"bundleVersion", p.bundleVersion},
            {"bundleShortVersion", p.bundleShortVersion},
            {"bundlePath", p.bundlePath}};
}

}  // namespace

// One request's state. It is held through shared pointers by operations_, by its identifier's
// queue and by the callbacks given to the supervisor, so a callback's copy keeps it alive after
// finish erases it from both containers.
struct RequestPipeline::Operation {
    enum class Stage {
        queued,
        checking,
        awaitingReplacement,
        awaitingApproval,
        installing,
        removing
    };
    std::uint64_t id = 0;
    bool activation = true;
    std::string identifier;
    int clientFd = -1;  // -1 once the client is gone
    std::string applicationBundle;
    std::string extensionBundle;
    std::string applicationName;
    Stage stage = Stage::queued;
    // Set by beginActivation once the bundle check passes; install stages it and launchPrompt
    // reads its bundle path and executable name.
    std::optional<CheckedBundle> source;
    // True when a copy is already installed under this identifier; requireApproval then goes
    // straight to installing without asking again.
    bool replacing = false;
    // The path installer_.stage returned; emptied once handed to commit, and discarded by finish
    // if still set, so a failed request leaves no staged copy.
    std::string staged;
    // Pid of this request's running approval prompt, 0 when none; finish and approved send it
    // SIGTERM, and promptExited clears it.
    pid_t promptPid = 0;
    dispatch::TimerSourceRef answerTimer;  // while awaitingReplacement
    bool canceledActivation = false;       // a deactivation that ended one
};

RequestPipeline::RequestPipeline(dispatch::QueueRef queue, Options options,
                                 ExtensionSettings& settings, ExtensionInstaller& installer,
                                 ExtensionSupervisor& supervisor)
    : queue_(std::move(queue)),
      options_(std::move(options)),
      settings_(settings),
      installer_(installer),
      supervisor_(supervisor) {}

// The answer timers' handlers capture this; canceling them keeps one from running on a destroyed
// pipeline.
RequestPipeline::~RequestPipeline() {
    for (auto& [id, op] : operations_) {
        cancelTimer(&op->answerTimer);
    }
}

// An invalid identifier gets a "failed" message straight to the client and returns 0 without the
// operation being stored or queued.
std::uint64_t RequestPipeline::submit(Request request) {
    auto op = std::make_shared<Operation>();
    op->id = nextId_++;
    op->activation = request.activation;
    op->identifier = std::move(request.identifier);
    op->clientFd = request.clientFd;
    op->applicationBundle = std::move(request.applicationBundle);
    op->extensionBundle = std::move(request.extensionBundle);
    op->applicationName = std::move(request.applicationName);
    if (!paths::isValidIdentifier(op->identifier)) {
        auto error = makeSystemExtensionError(
            OSSystemExtensionErrorInvalidIdentifier,
            "\"" + op->identifier.substr(0, 300) + "\" is not a valid extension identifier.");
        send(*op, {{"type", "failed"},
                   {"domain", error.domain},
                   {"code", error.code},
                   {"description", error.localizedDescription}});
        return 0;
    }
    // Stored before "accepted" and enqueueOperation, since those may already send further messages
    // or finish the request by id.
    operations_[op->id] = op;
    // Tells the client its place in the queue is taken, so it may send the
    // next request: requests reach the queue in submission order.
    send(*op, {{"type", "accepted"}});
    enqueueOperation(op);
    return op->id;
}

// False for an unknown id or one no longer waiting for the answer, e.g. an answer that arrives
// after the deadline timer already canceled the request.
bool RequestPipeline::answerReplacement(std::uint64_t request, bool replace) {
    const auto it = operations_.find(request);
    if (it == operations_.end() || it->second->stage != Operation::Stage::awaitingReplacement) {
        return false;
    }
    replacementAnswered(it->second, replace);
    return true;
}

// Clearing clientFd makes send drop every later message for this request; the request itself keeps
// going unless it needs the client's answer.
void RequestPipeline::clientGone(std::uint64_t request) {
    const auto it = operations_.find(request);
    if (it == operations_.end()) {
        return;
    }
    it->second->clientFd = -1;
    // Nobody can answer the replacement question any more: keep what is
    // installed. A request that waits for approval stays: the user's approval
    // still carries it out.
    if (it->second->stage == Operation::Stage::awaitingReplacement) {
        finish(it->second,
               makeSystemExtensionError(OSSystemExtensionErrorRequestCanceled,
                                        "request canceled: the requesting application went away"));
    }
}

// Three cases: the front request waiting for approval is approved and installed; an installed
// extension is approved again if its approval is missing and started if stopped; anything else
// fails with message saying why.
bool RequestPipeline::approve(const std::string& identifier, std::string* message) {
    if (auto op = waitingForApproval(identifier)) {
        foundation::Error error;
        if (!settings_.approve(identifier, &error)) {
            *message = "cannot record the approval: " + error.localizedDescription;
            return false;
        }
        *message = "approved " + identifier;
        approved(op);
        return true;
    }
    if (installer_.installedBundle(identifier)) {
        if (!settings_.isApproved(identifier)) {
            // Installed, but its approval was lost (the settings file was
            // corrupt): approving it now runs it.
            foundation::Error error;
            if (!settings_.approve(identifier, &error)) {
                *message = "cannot record the approval: " + error.localizedDescription;
                return false;
            }
            logger.log(log::Level::defaultLevel, "the user approved the installed %s",
                       identifier.c_str());
        }
        if (!startIfStopped(identifier, message)) {
            return false;
        }
        // startIfStopped leaves message empty when the extension already runs or is stopping, so
        // an empty message means nothing had to change.
        if (message->empty()) {
            *message = identifier + " is approved already";
        }
        return true;
    }
    *message = "no extension " + identifier + " is waiting for approval";
    return false;
}

// Collected first and approved after: approved can reach finish, which erases from queues_ and
// would break the loop over it. A failed approve is skipped and that request keeps waiting.
void RequestPipeline::approveAllWaiting() {
    std::vector<OperationRef> waiting;
    for (const auto& [identifier, queue] : queues_) {
        if (auto op = waitingForApproval(identifier)) {
            waiting.push_back(op);
        }
    }
    for (const auto& op : waiting) {
        if (settings_.approve(op->identifier)) {
            approved(op);
        }
    }
}

// Only a queue's front can wait for approval, and its source is set by then because
// requireApproval runs only after a successful bundle check.
std::vector<RequestPipeline::Waiting> RequestPipeline::waiting() const {
    std::vector<Waiting> result;
    for (const auto& [identifier, queue] : queues_) {
        if (!queue.empty() && queue.front()->stage == Operation::Stage::awaitingApproval &&
            queue.front()->source) {
            result.push_back({identifier, queue.front()->source->properties});
        }
    }
    return result;
}

// Only the approval prompts are signaled here; the operations themselves stay in place.
void RequestPipeline::shutDown() {
    for (const auto& [pid, opId] : promptPids_) {
        ::kill(pid, SIGTERM);
    }
}

// A request that becomes its queue's only member starts at once; any other waits until finish
// makes it the front.
void RequestPipeline::enqueueOperation(const OperationRef& operation) {
    auto& queue = queues_[operation->identifier];
    queue.push_back(operation);
    if (queue.size() == 1) {
        start(operation);
        return;
    }
    // Asked to deactivate while an activation waits for approval: the newer
    // request wins. The activations ahead of it end as canceled, the waiting
    // one last, so that its end starts this deactivation.
    if (!operation->activation && queue.front()->stage == Operation::Stage::awaitingApproval) {
        // Every request ahead of the new deactivation, itself excluded. Walking from the back ends
        // the waiting front last: finishing a non-front only removes it, while finishing the front
        // lets the next front start. Example: [A1 waiting, A2, D] ends A2, then A1, leaving D as a
        // queued front, which finish starts. Earlier deactivations among them are kept and run
        // first.
        const std::vector<OperationRef> ahead(queue.begin(), queue.end() - 1);
        const auto canceled = makeSystemExtensionError(
            OSSystemExtensionErrorRequestCanceled,
            "request canceled: a deactivation of " + operation->identifier +
                " was asked for while it waited for approval");
        // Lets beginDeactivation treat a missing installation as success, since the canceled
        // activation never installed anything.
        operation->canceledActivation = true;
        for (auto it = ahead.rbegin(); it != ahead.rend(); ++it) {
            if ((*it)->activation) {
                finish(*it, canceled);
            }
        }
        return;
    }
    // Anything else waits for the requests ahead of it. Its client hears so
    // at once, with what the one under way does (a wait for approval or for
    // an answer can be long), so that nothing waits silently.
    const Operation& earlier = *queue.front();
    // Queued, checking, installing and removing all report as "inProgress"; only the two long
    // waits are named.
    const char* stage = "inProgress";
    if (earlier.stage == Operation::Stage::awaitingApproval) {
        stage = "awaitingApproval";
    } else if (earlier.stage == Operation::Stage::awaitingReplacement) {
        stage = "awaitingReplacementAnswer";
    }
    send(*operation, {{"type", "waitingForEarlierRequest"},
                      {"earlier", earlier.activation ? "activation" : "deactivation"},
                      {"stage", stage}});
    // Asked to activate again while the extension still waits for approval:
    // this request waits for it too, and the prompt comes back if the user
    // closed it without an answer.
    if (operation->activation) {
        // True only when the front is an activation in awaitingApproval; its prompt is launched
        // again when promptPid is 0, e.g. after the user closed it without answering.
        if (auto waiting = waitingForApproval(operation->identifier)) {
            send(*operation, {{"type", "needsApproval"}});
            if (waiting->promptPid == 0) {
                launchPrompt(waiting);
            }
        }
    }
}

void RequestPipeline::start(const OperationRef& op) {
    if (op->activation) {
        beginActivation(op);
    } else {
        beginDeactivation(op);
    }
}

// Drops messages for a request whose client has gone, so no code path must check clientFd before
// reporting.
void RequestPipeline::send(const Operation& op, const json& message) {
    if (op.clientFd < 0) {
        return;
    }
    protocol::send(op.clientFd, message);
}

// Order: report the outcome, cancel the answer timer, end any prompt, discard a staged copy, drop
// the operation from operations_ and its queue, then start the new front if it is still queued.
void RequestPipeline::finish(const OperationRef& request, std::optional<foundation::Error> error) {
    // A reference held here: erasing request's owner from operations_ below
    // must not free it.
    const OperationRef op = request;  // NOLINT(performance-unnecessary-copy-initialization)
    if (error) {
        logger.error("%s of %s failed: %s", op->activation ? "activation" : "deactivation",
                     op->identifier.c_str(), error->localizedDescription.c_str());
        send(*op, {{"type", "failed"},
                   {"domain", error->domain},
                   {"code", error->code},
                   {"description", error->localizedDescription}});
    } else {
        logger.log(log::Level::defaultLevel, "%s of %s finished",
                   op->activation ? "activation" : "deactivation", op->identifier.c_str());
        send(*op, {{"type", "finished"}, {"result", 0}});
    }
    cancelTimer(&op->answerTimer);
    if (op->promptPid > 0) {
        ::kill(op->promptPid, SIGTERM);
        op->promptPid = 0;
    }
    if (!op->staged.empty()) {
        installer_.discard(op->staged);
        op->staged.clear();
    }
    operations_.erase(op->id);
    auto it = queues_.find(op->identifier);
    if (it == queues_.end()) {
        return;
    }
    auto& queue = it->second;
    queue.erase(std::remove(queue.begin(), queue.end(), op), queue.end());
    if (queue.empty()) {
        queues_.erase(it);
        return;
    }
    // When the finished request was not the front, the front is unchanged and already under way;
    // the queued check keeps it from being started twice.
    auto next = queue.front();
    if (next->stage == Operation::Stage::queued) {
        start(next);
    }
}

// The bundle comes from the application bundle when no extension bundle was given, otherwise from
// checking the given one; a failed check finishes with that check's error.
void RequestPipeline::beginActivation(const OperationRef& op) {
    op->stage = Operation::Stage::checking;
    foundation::Error error;
    op->source = op->extensionBundle.empty()
                     ? ExtensionBundleCheck::find(op->applicationBundle, op->identifier, &error)
                     : ExtensionBundleCheck::check(op->extensionBundle, op->identifier, &error);
    if (!op->source) {
        finish(op, error);
        return;
    }
    if (auto existing = installer_.installedBundle(op->identifier)) {
        op->replacing = true;
        op->stage = Operation::Stage::awaitingReplacement;
        // A client already gone could never answer, so the request is canceled now instead of
        // holding the queue until the deadline.
        if (op->clientFd < 0) {
            finish(op, makeSystemExtensionError(
                           OSSystemExtensionErrorRequestCanceled,
                           "request canceled: the requesting application went away"));
            return;
        }
        send(*op, {{"type", "replacing"},
                   {"existing", propertiesJson(existing->properties)},
                   {"replacement", propertiesJson(op->source->properties)}});
        // An answer that never comes must not hold up the identifier's queue.
        op->answerTimer =
            startOneShotTimer(queue_, options_.replacementAnswerDeadline, [this, id = op->id] {
                // The lookup by id guards against a timer that fires after the request was
                // answered or finished.
                const auto it = operations_.find(id);
                if (it == operations_.end() ||
                    it->second->stage != Operation::Stage::awaitingReplacement) {
                    return;
                }
                const auto late = it->second;
                // Cleared before finish so that finish's cancelTimer does not act on the timer
                // whose handler is running now.
                late->answerTimer.reset();
                finish(late, makeSystemExtensionError(
                                 OSSystemExtensionErrorRequestCanceled,
                                 "request canceled: the requesting application did not answer "
                                 "whether to replace the installed " +
                                     late->identifier + " within " +
                                     std::to_string(options_.replacementAnswerDeadline.count()) +
                                     " ms; it stays installed"));
            });
        return;
    }
    requireApproval(op);
}

// A running or stopping extension counts as started. A pending restart is replaced by a start now;
// a failed start schedules a restart and returns false, with message filled in.
bool RequestPipeline::startIfStopped(const std::string& identifier, std::string* message) {
    const auto status = supervisor_.status(identifier);
    if (status && (status->state == ExtensionSupervisor::State::running ||
                   status->state == ExtensionSupervisor::State::stopping)) {
        message->clear();
        return true;
    }
    foundation::Error why;
    if (status && status->state == ExtensionSupervisor::State::restarting) {
        supervisor_.stop(identifier, [] {});  // its pending restart: now instead
    }
    if (!supervisor_.start(identifier, &why)) {
        supervisor_.scheduleRestart(identifier);
        *message = identifier + " cannot be started: " + why.localizedDescription +
                   " (the manager tries again; its log says more)";
        return false;
    }
    *message = identifier + " is approved and started";
    return true;
}

// Outcomes: kept but unapproved asks for approval again and reinstalls the same version; kept,
// approved and not running is started and finishes as success; kept and running is canceled;
// replace goes to requireApproval, which installs at once because replacing is still true.
void RequestPipeline::replacementAnswered(const OperationRef& op, bool replace) {
    cancelTimer(&op->answerTimer);
    if (!replace && !settings_.isApproved(op->identifier)) {
        // Kept, but it does not run: its approval was lost. Ask for it again;
        // once approved, the same version is installed over itself and
        // started.
        op->replacing = false;
        requireApproval(op);
        return;
    }
    const auto status = supervisor_.status(op->identifier);
    const bool runs = status && (status->state == ExtensionSupervisor::State::running ||
                                 status->state == ExtensionSupervisor::State::stopping);
    if (!replace && !runs) {
        std::string message;
        if (!startIfStopped(op->identifier, &message)) {
            finish(op, makeSystemExtensionError(
                           OSSystemExtensionErrorLaunchFailed,
                           "The installed " + op->identifier +
                               " does not run and cannot be started: " + message + "."));
            return;
        }
        logger.log(log::Level::defaultLevel, "%s was installed but not running; started it",
                   op->identifier.c_str());
        finish(op, std::nullopt);
        return;
    }
    if (!replace) {
        finish(op, makeSystemExtensionError(OSSystemExtensionErrorRequestCanceled,
                                            "request canceled: the installed " + op->identifier +
                                                " stays installed and running"));
        return;
    }
    requireApproval(op);
}

// Without a recorded approval, developer mode records one and installs; otherwise the request
// waits, and approval arrives through promptExited, approve or approveAllWaiting.
void RequestPipeline::requireApproval(const OperationRef& op) {
    // What is installed was approved when it came; a replacement needs no
    // second approval.
    if (op->replacing || settings_.isApproved(op->identifier)) {
        approved(op);
        return;
    }
    if (settings_.developerMode()) {
        foundation::Error error;
        if (!settings_.approve(op->identifier, &error)) {
            finish(op, makeSystemExtensionError(
                           OSSystemExtensionErrorInstallFailed,
                           "Cannot record the approval: " + error.localizedDescription + "."));
            return;
        }
        approved(op);
        return;
    }
    op->stage = Operation::Stage::awaitingApproval;
    logger.log(log::Level::defaultLevel, "%s waits for approval (orvik-ctl extensions approve %s)",
               op->identifier.c_str(), op->identifier.c_str());
    send(*op, {{"type", "needsApproval"}});
    launchPrompt(op);
}

// Looks only at the front, since a later request for the same identifier never reaches
// awaitingApproval while another is ahead of it.
RequestPipeline::OperationRef RequestPipeline::waitingForApproval(
    const std::string& identifier) const {
    const auto it = queues_.find(identifier);
    if (it == queues_.end() || it->second.empty() ||
        it->second.front()->stage != Operation::Stage::awaitingApproval) {
        return nullptr;
    }
    return it->second.front();
}

void RequestPipeline::approved(const OperationRef& op) {
    if (op->promptPid > 0) {
        ::kill(op->promptPid, SIGTERM);
        op->promptPid = 0;
    }
    install(op);
}

// Staging comes before stopping, so a bundle that cannot be staged fails while the old copy keeps
// running. The commit runs in the supervisor's callback, after the old process has stopped; op is
// captured by value to stay alive until then.
void RequestPipeline::install(const OperationRef& op) {
    op->stage = Operation::Stage::installing;
    foundation::Error error;
    auto staged = installer_.stage(*op->source, &error);
    if (!staged) {
        finish(op, error);
        return;
    }
    op->staged = *staged;
    supervisor_.stop(op->identifier, [this, op] {
        foundation::Error commitError;
        // Taken out of op first, so finish will not discard the path that commit was given.
        const std::string stagedPath = std::exchange(op->staged, std::string());
        if (!installer_.commit(op->identifier, stagedPath, &commitError)) {
            // The old installation is back in place: run it again.
            if (installer_.installedBundle(op->identifier) &&
                settings_.isApproved(op->identifier)) {
                supervisor_.start(op->identifier);
            }
            finish(op, commitError);
            return;
        }
        // Updated before the start, so the autostart entry exists once something is installed even
        // if the start below fails.
        updateAutostart();
        foundation::Error why;
        if (!supervisor_.start(op->identifier, &why)) {
            // The new version stays installed and a restart is scheduled, but the request reports
            // LaunchFailed.
            supervisor_.scheduleRestart(op->identifier);
            finish(op, makeSystemExtensionError(
                           OSSystemExtensionErrorLaunchFailed,
                           "Installed " + op->identifier +
                               ", but it cannot be started: " + why.localizedDescription + "."));
            return;
        }
        finish(op, std::nullopt);
    });
}

// lstat does not follow links, so anything at installer_.root()/identifier, even a dangling link,
// counts as installed and goes on to removal.
void RequestPipeline::beginDeactivation(const OperationRef& op) {
    op->stage = Operation::Stage::removing;
    struct stat st {};
    const std::string path = installer_.root() + "/" + op->identifier;
    if (::lstat(path.c_str(), &st) != 0) {
        if (op->canceledActivation) {
            // What was asked for is so: the activation it canceled never
            // installed anything.
            finish(op, std::nullopt);
            return;
        }
        finish(op, makeSystemExtensionError(OSSystemExtensionErrorExtensionNotFound,
                                            "No extension " + op->identifier + " is installed."));
        return;
    }
    supervisor_.stop(op->identifier, [this, op] {
        foundation::Error error;
        if (!installer_.remove(op->identifier, &error)) {
            finish(op, error);
            return;
        }
        // Order after removal: the supervisor forgets it, its camera claims are dropped, its
        // approval is revoked (a failure is only logged) and the autostart entry is updated; only
        // a failed remove fails the request.
        supervisor_.forget(op->identifier);
        // Its cameras' ids and names are free for others again.
        ClaimRecord().drop(op->identifier);
        foundation::Error why;
        if (!settings_.revoke(op->identifier, &why)) {
            logger.error("cannot withdraw the approval of %s: %s", op->identifier.c_str(),
                         why.localizedDescription.c_str());
        }
        updateAutostart();
        finish(op, std::nullopt);
    });
}

// With neither DISPLAY nor WAYLAND_DISPLAY set no prompt starts, and the request waits for
// approval through orvik-ctl. The program is ORVIK_APPROVAL_PROMPT if set, else the installed
// helper, else the one beside the manager's executable.
void RequestPipeline::launchPrompt(const OperationRef& op) {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0')) {
        return;
    }
    std::string program;
    if (const char* configured = std::getenv("ORVIK_APPROVAL_PROMPT");
        configured != nullptr && *configured) {
        program = configured;
    } else {
        // An internal helper: beside the manager in the build tree, in the
        // helper folder once installed.
        program = paths::helperProgram("orvik-approval-prompt", {});
        if (program.empty()) {
            program = paths::executableDirectory() + "/orvik-approval-prompt";
        }
    }
    if (!paths::isExecutableFile(program)) {
        logger.log(log::Level::defaultLevel, "no approval prompt at %s; approve with orvik-ctl",
                   program.c_str());
        return;
    }
    // The name its bundle shows in dialogs, else its executable's.
    std::string extensionName = op->identifier;
    if (op->source) {
        // No bundle or no CFBundleDisplayName falls back to the executable name from the bundle
        // check.
        const auto bundle = foundation::Bundle::atPath(op->source->properties.bundlePath);
        extensionName = (bundle ? bundle->infoValue("CFBundleDisplayName") : std::nullopt)
                            .value_or(op->source->executableName);
    }
    std::vector<std::string> args = {
        program,       "--extension-id", op->identifier,     "--extension-name",
        extensionName, "--app-name",     op->applicationName};
    // The entries point into args' strings, which stay alive until execve in the child.
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    // Taken before fork so the child can tell whether the manager died before prctl took effect:
    // then getppid differs and it exits 2 instead of showing an orphaned prompt.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ExtensionLauncher::resetSignalsInChild();
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) {
            ::_exit(2);
        }
        ::execve(argv[0], argv.data(), environ);
        ::_exit(127);
    }
    if (pid < 0) {
        logger.error("cannot start the approval prompt: %s", std::strerror(errno));
        return;
    }
    // Both records are needed: promptPids_ lets a reaped pid find its operation, promptPid lets
    // finish and approved signal it.
    op->promptPid = pid;
    promptPids_[pid] = op->id;
}

// With nothing installed the entry is removed, otherwise written to start this executable; a
// failure is only logged and never fails the request.
void RequestPipeline::updateAutostart() {
    // Wanted while anything is installed.
    foundation::Error error;
    const bool updated = installer_.installed().empty()
                             ? AutostartEntry::remove(&error)
                             : AutostartEntry::write(options_.executablePath, &error);
    if (!updated) {
        logger.error("cannot update the autostart entry: %s", error.localizedDescription.c_str());
    }
}

// True whenever pid was a prompt's, even a stale one, so the caller need not look for it
// elsewhere. Exit 0 approves, exit 1 denies, and any other end (a signal, another code) leaves the
// request waiting for a new prompt or orvik-ctl.
bool RequestPipeline::promptExited(pid_t pid, int status) {
    const auto prompt = promptPids_.find(pid);
    if (prompt == promptPids_.end()) {
        return false;
    }
    const std::uint64_t operationId = prompt->second;
    promptPids_.erase(prompt);
    auto it = operations_.find(operationId);
    if (it == operations_.end()) {
        return true;
    }
    auto op = it->second;
    // A prompt already signaled by finish or approved, or no longer awaited because the request
    // moved on, changes nothing.
    if (op->promptPid != pid || op->stage != Operation::Stage::awaitingApproval) {
        return true;
    }
    op->promptPid = 0;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        foundation::Error error;
        if (!settings_.approve(op->identifier, &error)) {
            finish(op, makeSystemExtensionError(
                           OSSystemExtensionErrorInstallFailed,
                           "Cannot record the approval: " + error.localizedDescription + "."));
            return true;
        }
        logger.log(log::Level::defaultLevel, "the user approved %s", op->identifier.c_str());
        approved(op);
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == 1) {
        finish(op, makeSystemExtensionError(
                       OSSystemExtensionErrorAuthorizationDenied,
                       "The extension " + op->identifier + " was denied by the user."));
    } else {
        logger.log(log::Level::defaultLevel,
                   "the approval prompt gave no answer (%s); %s stays waiting for approval",
                   ExtensionSupervisor::describeStatus(status).c_str(), op->identifier.c_str());
    }
    return true;
}

}  // namespace platform::sysext
