#include "platform/sysext/daemon/manager_service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/cmio/wire/runtime_dir.h"
#include "platform/foundation/bundle.h"
#include "platform/log/log.h"
#include "platform/sysext/daemon/autostart_entry.h"
#include "platform/sysext/daemon/extension_peer_check.h"
#include "platform/sysext/daemon/extension_sandbox.h"
#include "platform/sysext/manager_protocol.h"
#include "platform/sysext/os_system_extension_error.h"
#include "platform/sysext/sysext_paths.h"

extern char** environ;

namespace platform::sysext {

namespace {

using nlohmann::json;
using std::chrono::milliseconds;

const log::Logger logger("org.quorvane.sysextd", "manager");

constexpr std::size_t kMaxClients = 64;
// Connections that have not sent their first message yet, apart from the
// clients: the oldest silent one gives way to a new one.
constexpr std::size_t kMaxPending = 16;
constexpr off_t kMaxLogSize = 1024 * 1024;

milliseconds envMs(const char* name, milliseconds fallback) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return fallback;
    }
    char* end = nullptr;
    const long long ms = std::strtoll(value, &end, 10);
    if (end == nullptr || *end != '\0' || ms < 0) {
        return fallback;
    }
    return milliseconds(ms);
}

json propertiesJson(const OSSystemExtensionProperties& p) {
    return {{"bundleIdentifier", p.bundleIdentifier},
            {"bundleVersion", p.bundleVersion},
            {"bundleShortVersion", p.bundleShortVersion},
            {"bundlePath", p.bundlePath}};
}

std::string describeStatus(int status) {
    if (WIFEXITED(status)) {
        return "exited with status " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return std::string("was killed by signal ") + std::to_string(WTERMSIG(status)) + " (" +
               strsignal(WTERMSIG(status)) + ")";
    }
    return "ended";
}

// In a child between fork and exec: default signal handling, nothing blocked.
void resetSignals() {
    sigset_t all;
    sigemptyset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGXFSZ}) {
        ::signal(s, SIG_DFL);
    }
}

}  // namespace

struct ManagerService::Client {
    UniqueFD fd;
    std::uint64_t operation = 0;  // the request this connection made, if any
    dispatch::EventLoop::WatchId watch = 0;
    cmio::wire::SocketServer::ClientSlot slot;
};

struct ManagerService::Operation {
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
    std::optional<CheckedBundle> source;
    bool replacing = false;
    std::string staged;
    pid_t promptPid = 0;
    std::uint64_t answerTimer = 0;  // while awaitingReplacement
};

struct ManagerService::Process {
    enum class State { stopped, running, restarting, stopping };
    State state = State::stopped;
    pid_t pid = 0;
    milliseconds delay{0};
    std::uint64_t restartTimer = 0;
    std::uint64_t graceTimer = 0;
    Clock::time_point started;
    long restarts = 0;
    std::vector<std::function<void()>> onStopped;
};

ManagerOptions ManagerOptions::fromEnvironment() {
    ManagerOptions o;
    o.restartDelay = envMs("ORVIK_SYSEXTD_RESTART_DELAY_MS", o.restartDelay);
    o.restartDelayMax =
        std::max(o.restartDelay, envMs("ORVIK_SYSEXTD_RESTART_DELAY_MAX_MS", o.restartDelayMax));
    o.stableRun = envMs("ORVIK_SYSEXTD_STABLE_RUN_MS", o.stableRun);
    o.stopGrace = envMs("ORVIK_SYSEXTD_STOP_GRACE_MS", o.stopGrace);
    o.firstMessageDeadline = envMs("ORVIK_SYSEXTD_FIRST_MESSAGE_MS", o.firstMessageDeadline);
    o.replacementAnswerDeadline =
        envMs("ORVIK_SYSEXTD_REPLACEMENT_ANSWER_MS", o.replacementAnswerDeadline);
    return o;
}

ManagerService::ManagerService(ManagerOptions options)
    : options_(std::move(options)),
      settings_(paths::settingsPath()),
      installer_(paths::installRoot()) {}

ManagerService::~ManagerService() = default;

int ManagerService::run() {
    if (!setUp()) {
        return lock_ ? 1 : 0;
    }
    loop();
    if (!socketPath_.empty()) {
        ::unlink(socketPath_.c_str());
    }
    logger.log(log::Level::defaultLevel, "extension manager stopped");
    return 0;
}

bool ManagerService::setUp() {
    if (const OSStatus status = cmio::wire::ensureProvidersDirectory(); status != kNoErr) {
        logger.error("cannot use the runtime folder %s: %s", paths::runtimeDirectory().c_str(),
                     statusText(status));
        lock_ = UniqueFD(
            ::open("/dev/null", O_RDONLY | O_CLOEXEC));  // marks "failed", not "other manager"
        return false;
    }
    // One manager per user: whoever holds the lock owns the socket.
    const std::string lockPath = paths::lockPath();
    UniqueFD lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) {
        logger.error("cannot open %s: %s", lockPath.c_str(), std::strerror(errno));
        lock_ = UniqueFD(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        return false;
    }
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        logger.log(log::Level::defaultLevel,
                   "another extension manager runs already; leaving it the work");
        return false;  // lock_ stays empty: exit status 0
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(lock.get(), 0) != 0 || ::pwrite(lock.get(), pid.data(), pid.size(), 0) < 0) {
        logger.error("cannot write %s: %s", lockPath.c_str(), std::strerror(errno));
    }
    lock_ = std::move(lock);

    // Signals through a signalfd; SIGPIPE is ignored (sends use MSG_NOSIGNAL).
    sigset_t mask;
    sigemptyset(&mask);
    for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) {
        sigaddset(&mask, s);
    }
    ::sigprocmask(SIG_BLOCK, &mask, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    // A file-size limit makes a write fail (EFBIG) instead of ending us:
    // the install fails cleanly, like on a full disk.
    ::signal(SIGXFSZ, SIG_IGN);
    signals_ = UniqueFD(::signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC));
    loop_ = dispatch::EventLoop::create(false);
    if (!signals_ || !loop_ ||
        loop_->watch(signals_.get(), EPOLLIN, dispatch::WatchMode::persistent,
                     [this](std::uint32_t) { readSignals(); }) == 0) {
        logger.error("cannot set up the event loop: %s", std::strerror(errno));
        return false;
    }

    // A socket left by a manager that died is ours to replace: we hold the lock.
    socketPath_ = paths::socketPath();
    ::unlink(socketPath_.c_str());
    UniqueFD listener(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (!listener || socketPath_.size() >= sizeof address.sun_path) {
        logger.error("cannot make the socket %s", socketPath_.c_str());
        socketPath_.clear();
        return false;
    }
    std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
    const mode_t oldMask = ::umask(0077);
    const int bound =
        ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::umask(oldMask);
    if (bound != 0 || ::listen(listener.get(), 64) != 0) {
        logger.error("cannot listen on %s: %s", socketPath_.c_str(), std::strerror(errno));
        socketPath_.clear();
        return false;
    }
    cmio::wire::SocketServer::Options admission;
    admission.maxClients = kMaxClients;
    admission.maxPending = kMaxPending;
    admission.firstMessageDeadline = options_.firstMessageDeadline;
    admission.checkPeer = [this](const ucred& peer) {
        return ExtensionPeerCheck::refusal(peer.pid, extensionPids_);
    };
    server_ = cmio::wire::SocketServer::create(
        *loop_, std::move(listener), std::move(admission),
        [this](cmio::wire::SocketServer::Greeted greeted) { admitClient(std::move(greeted)); },
        logger);
    if (!server_) {
        return false;
    }

    // What a manager killed mid-write left: its files are written only by
    // the lock's holder, so every temporary one is stale now.
    for (const std::string& path : {paths::settingsPath(), paths::autostartPath()}) {
        if (const int removed = paths::removeStaleTemporaries(path); removed > 0) {
            logger.info("removed %d temporary copies of %s, left by an interrupted manager",
                        removed, path.c_str());
        }
    }
    settings_.load();
    installer_.recover();
    for (const auto& [identifier, bundle] : installer_.installed()) {
        if (!settings_.isApproved(identifier)) {
            logger.error("%s is installed but not approved; not started", identifier.c_str());
            continue;
        }
        std::string error;
        if (!startProcess(identifier, &error)) {
            logger.error("cannot start %s: %s", identifier.c_str(), error.c_str());
            scheduleRestart(identifier);
        }
    }
    updateAutostart();
    logger.log(log::Level::defaultLevel, "extension manager listening on %s", socketPath_.c_str());
    if (options_.readyFd >= 0) {
        const char ready = 1;
        if (::write(options_.readyFd, &ready, 1) != 1) {
            logger.debug("nobody waits for the ready byte");
        }
        ::close(options_.readyFd);
        options_.readyFd = -1;
    }
    return true;
}

void ManagerService::loop() {
    while (running_) {
        loop_->runOnce(-1);
    }
}

void ManagerService::readSignals() {
    signalfd_siginfo info{};
    while (::read(signals_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo == SIGCHLD) {
            reapChildren();
        } else {
            shutDown();
        }
    }
}

std::uint64_t ManagerService::addTimer(milliseconds delay, std::function<void()> work) {
    return loop_->runAfter(delay, std::move(work));
}

void ManagerService::cancelTimer(std::uint64_t* id) {
    if (*id != 0) {
        loop_->cancelTimeout(*id);
        *id = 0;
    }
}

// ---- clients ---------------------------------------------------------------

void ManagerService::admitClient(cmio::wire::SocketServer::Greeted greeted) {
    if (!greeted.slot) {
        // Read its first message before answering: a connection closed with
        // a message unread is reset, and the answer would be lost.
        json ignored;
        protocol::receive(greeted.fd.get(), &ignored);
        protocol::send(greeted.fd.get(),
                       {{"type", "reply"},
                        {"ok", false},
                        {"message", "the extension manager serves " + std::to_string(kMaxClients) +
                                        " clients already; try again later"}});
        server_->noteRefusal("refused a client: " + std::to_string(kMaxClients) +
                             " clients are connected already");
        return;
    }
    const int key = greeted.fd.get();
    auto client = std::make_unique<Client>();
    client->watch = loop_->watch(key, EPOLLIN | EPOLLRDHUP, dispatch::WatchMode::persistent,
                                 [this, key](std::uint32_t events) {
                                     if ((events & EPOLLIN) != 0) {
                                         readClient(key);
                                     } else {
                                         dropClient(key);
                                     }
                                 });
    if (client->watch == 0) {
        return;
    }
    client->fd = std::move(greeted.fd);
    client->slot = std::move(greeted.slot);
    clients_[key] = std::move(client);
    readClient(key);  // its first message
}

void ManagerService::readClient(int fd) {
    for (;;) {
        auto it = clients_.find(fd);
        if (it == clients_.end()) {
            return;
        }
        json message;
        switch (protocol::receive(fd, &message)) {
            case protocol::ReceiveResult::wouldBlock:
                return;
            case protocol::ReceiveResult::closed:
                dropClient(fd);
                return;
            case protocol::ReceiveResult::invalid:
                logger.error("dropped a client that sent a malformed message");
                dropClient(fd);
                return;
            case protocol::ReceiveResult::ok:
                if (!handleMessage(*it->second, message)) {
                    logger.error("dropped a client that sent an unexpected %s message",
                                 protocol::stringField(message, "type").value_or("?").c_str());
                    dropClient(fd);
                    return;
                }
                break;
        }
    }
}

void ManagerService::dropClient(int fd) {
    auto it = clients_.find(fd);
    if (it == clients_.end()) {
        return;
    }
    loop_->unwatch(it->second->watch);
    const std::uint64_t opId = it->second->operation;
    clients_.erase(it);
    auto op = operations_.find(opId);
    if (op == operations_.end()) {
        return;
    }
    op->second->clientFd = -1;
    // Nobody can answer the replacement question any more: keep what is
    // installed. A request that waits for approval stays: the user's approval
    // still carries it out.
    if (op->second->stage == Operation::Stage::awaitingReplacement) {
        finish(op->second,
               makeSystemExtensionError(OSSystemExtensionErrorRequestCanceled,
                                        "request canceled: the requesting application went away"));
    }
}

bool ManagerService::handleMessage(Client& client, const json& message) {
    const std::string type = *protocol::stringField(message, "type");
    if (type == "activate" || type == "deactivate") {
        if (client.operation != 0) {
            return false;  // one request per connection
        }
        const auto identifier = protocol::stringField(message, "identifier");
        if (!identifier) {
            return false;
        }
        auto op = std::make_shared<Operation>();
        op->id = nextId_++;
        op->activation = type == "activate";
        op->identifier = *identifier;
        op->clientFd = client.fd.get();
        op->applicationBundle = protocol::stringField(message, "applicationBundle").value_or("");
        op->extensionBundle = protocol::stringField(message, "extensionBundle").value_or("");
        op->applicationName = protocol::stringField(message, "applicationName").value_or("");
        client.operation = op->id;
        operations_[op->id] = op;
        if (!paths::isValidIdentifier(op->identifier)) {
            auto error = makeSystemExtensionError(
                OSSystemExtensionErrorInvalidIdentifier,
                "\"" + op->identifier.substr(0, 300) + "\" is not a valid extension identifier.");
            send(*op, {{"type", "failed"},
                       {"domain", error.domain},
                       {"code", error.code},
                       {"description", error.localizedDescription}});
            operations_.erase(op->id);
            return true;
        }
        // Tells the client its place in the queue is taken, so it may send
        // the next request: requests reach the queue in submission order.
        send(*op, {{"type", "accepted"}});
        enqueue(op);
        return true;
    }
    if (type == "replacementAction") {
        auto op = operations_.find(client.operation);
        const auto action = protocol::stringField(message, "action");
        if (op == operations_.end() || op->second->stage != Operation::Stage::awaitingReplacement ||
            !action || (*action != "replace" && *action != "cancel")) {
            return false;
        }
        answerReplacement(op->second, *action == "replace");
        return true;
    }
    if (type == "list") {
        protocol::send(client.fd.get(), listState());
        return true;
    }
    if (type == "approve") {
        const auto identifier = protocol::stringField(message, "identifier");
        if (!identifier) {
            return false;
        }
        approveCommand(client, *identifier);
        return true;
    }
    if (type == "developerMode") {
        const auto enabled = protocol::boolField(message, "enabled");
        if (!enabled) {
            return false;
        }
        developerModeCommand(client, *enabled);
        return true;
    }
    return false;
}

void ManagerService::reply(Client& client, bool ok, const std::string& message) {
    protocol::send(client.fd.get(), {{"type", "reply"}, {"ok", ok}, {"message", message}});
}

json ManagerService::listState() const {
    json extensions = json::array();
    for (const auto& [identifier, bundle] : installer_.installed()) {
        json entry = {{"identifier", identifier},
                      {"bundleShortVersion", bundle.properties.bundleShortVersion},
                      {"bundleVersion", bundle.properties.bundleVersion}};
        std::string state = "enabled";
        const auto p = processes_.find(identifier);
        if (p != processes_.end()) {
            entry["restarts"] = p->second.restarts;
            switch (p->second.state) {
                case Process::State::running:
                case Process::State::stopping:
                    state = "running";
                    entry["pid"] = p->second.pid;
                    break;
                case Process::State::restarting:
                    state = "restarting";
                    break;
                case Process::State::stopped:
                    break;
            }
        }
        entry["state"] = state;
        extensions.push_back(std::move(entry));
    }
    for (const auto& [identifier, queue] : queues_) {
        if (!queue.empty() && queue.front()->stage == Operation::Stage::awaitingApproval &&
            queue.front()->source) {
            const auto& p = queue.front()->source->properties;
            extensions.push_back({{"identifier", identifier},
                                  {"bundleShortVersion", p.bundleShortVersion},
                                  {"bundleVersion", p.bundleVersion},
                                  {"state", "waiting for approval"}});
        }
    }
    return {
        {"type", "list"}, {"developerMode", settings_.developerMode()}, {"extensions", extensions}};
}

void ManagerService::approveCommand(Client& client, const std::string& identifier) {
    if (auto op = waitingForApproval(identifier)) {
        std::string error;
        if (!settings_.approve(identifier, &error)) {
            reply(client, false, "cannot record the approval: " + error);
            return;
        }
        reply(client, true, "approved " + identifier);
        approved(op);
        return;
    }
    if (installer_.installedBundle(identifier) && settings_.isApproved(identifier)) {
        reply(client, true, identifier + " is approved already");
        return;
    }
    reply(client, false, "no extension " + identifier + " is waiting for approval");
}

void ManagerService::developerModeCommand(Client& client, bool enabled) {
    std::string error;
    if (!settings_.setDeveloperMode(enabled, &error)) {
        reply(client, false, "cannot record developer mode: " + error);
        return;
    }
    logger.log(log::Level::defaultLevel, "developer mode %s", enabled ? "on" : "off");
    reply(client, true, std::string("developer mode ") + (enabled ? "on" : "off"));
    if (enabled) {
        // Developer mode approves what is waiting, too.
        std::vector<std::shared_ptr<Operation>> waiting;
        for (const auto& [identifier, queue] : queues_) {
            if (auto op = waitingForApproval(identifier)) {
                waiting.push_back(op);
            }
        }
        for (const auto& op : waiting) {
            if (settings_.approve(op->identifier, &error)) {
                approved(op);
            }
        }
    }
}

// ---- requests --------------------------------------------------------------

void ManagerService::enqueue(std::shared_ptr<Operation> operation) {
    auto& queue = queues_[operation->identifier];
    queue.push_back(operation);
    if (queue.size() == 1) {
        start(operation);
        return;
    }
    // Asked to activate again while the extension still waits for approval:
    // this request waits for it too, and the prompt comes back if the user
    // closed it without an answer.
    if (operation->activation) {
        if (auto waiting = waitingForApproval(operation->identifier)) {
            send(*operation, {{"type", "needsApproval"}});
            if (waiting->promptPid == 0) {
                launchPrompt(waiting);
            }
        }
    }
}

void ManagerService::start(const std::shared_ptr<Operation>& op) {
    if (op->activation) {
        beginActivation(op);
    } else {
        beginDeactivation(op);
    }
}

void ManagerService::send(const Operation& op, const json& message) {
    if (op.clientFd < 0) {
        return;
    }
    protocol::send(op.clientFd, message);
}

void ManagerService::finish(std::shared_ptr<Operation> op, std::optional<foundation::Error> error) {
    // op is held by value: erasing it from operations_ below must not free it.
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
    auto next = queue.front();
    if (next->stage == Operation::Stage::queued) {
        start(next);
    }
}

void ManagerService::beginActivation(const std::shared_ptr<Operation>& op) {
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
        op->answerTimer = addTimer(options_.replacementAnswerDeadline, [this, id = op->id] {
            const auto it = operations_.find(id);
            if (it == operations_.end() ||
                it->second->stage != Operation::Stage::awaitingReplacement) {
                return;
            }
            const auto late = it->second;
            late->answerTimer = 0;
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

void ManagerService::answerReplacement(const std::shared_ptr<Operation>& op, bool replace) {
    cancelTimer(&op->answerTimer);
    if (!replace) {
        finish(op, makeSystemExtensionError(OSSystemExtensionErrorRequestCanceled,
                                            "request canceled: the installed " + op->identifier +
                                                " stays installed and running"));
        return;
    }
    requireApproval(op);
}

void ManagerService::requireApproval(const std::shared_ptr<Operation>& op) {
    // What is installed was approved when it came; a replacement needs no
    // second approval.
    if (op->replacing || settings_.isApproved(op->identifier)) {
        approved(op);
        return;
    }
    if (settings_.developerMode()) {
        std::string error;
        if (!settings_.approve(op->identifier, &error)) {
            finish(op, makeSystemExtensionError(OSSystemExtensionErrorInstallFailed,
                                                "Cannot record the approval: " + error + "."));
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

std::shared_ptr<ManagerService::Operation> ManagerService::waitingForApproval(
    const std::string& identifier) const {
    const auto it = queues_.find(identifier);
    if (it == queues_.end() || it->second.empty() ||
        it->second.front()->stage != Operation::Stage::awaitingApproval) {
        return nullptr;
    }
    return it->second.front();
}

void ManagerService::approved(const std::shared_ptr<Operation>& op) {
    if (op->promptPid > 0) {
        ::kill(op->promptPid, SIGTERM);
        op->promptPid = 0;
    }
    install(op);
}

void ManagerService::install(const std::shared_ptr<Operation>& op) {
    op->stage = Operation::Stage::installing;
    foundation::Error error;
    auto staged = installer_.stage(*op->source, &error);
    if (!staged) {
        finish(op, error);
        return;
    }
    op->staged = *staged;
    stopProcess(op->identifier, [this, op] {
        foundation::Error commitError;
        const std::string stagedPath = std::exchange(op->staged, std::string());
        if (!installer_.commit(op->identifier, stagedPath, &commitError)) {
            // The old installation is back in place: run it again.
            std::string ignored;
            if (installer_.installedBundle(op->identifier) &&
                settings_.isApproved(op->identifier)) {
                startProcess(op->identifier, &ignored);
            }
            finish(op, commitError);
            return;
        }
        updateAutostart();
        std::string why;
        if (!startProcess(op->identifier, &why)) {
            scheduleRestart(op->identifier);
            finish(op, makeSystemExtensionError(OSSystemExtensionErrorLaunchFailed,
                                                "Installed " + op->identifier +
                                                    ", but it cannot be started: " + why + "."));
            return;
        }
        finish(op, std::nullopt);
    });
}

void ManagerService::beginDeactivation(const std::shared_ptr<Operation>& op) {
    op->stage = Operation::Stage::removing;
    struct stat st {};
    const std::string path = installer_.root() + "/" + op->identifier;
    if (::lstat(path.c_str(), &st) != 0) {
        finish(op, makeSystemExtensionError(OSSystemExtensionErrorExtensionNotFound,
                                            "No extension " + op->identifier + " is installed."));
        return;
    }
    stopProcess(op->identifier, [this, op] {
        foundation::Error error;
        if (!installer_.remove(op->identifier, &error)) {
            finish(op, error);
            return;
        }
        processes_.erase(op->identifier);
        std::string why;
        if (!settings_.revoke(op->identifier, &why)) {
            logger.error("cannot withdraw the approval of %s: %s", op->identifier.c_str(),
                         why.c_str());
        }
        updateAutostart();
        finish(op, std::nullopt);
    });
}

void ManagerService::launchPrompt(const std::shared_ptr<Operation>& op) {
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
        // Beside the manager, installed and in the build tree alike.
        program = paths::companionProgram("orvik-approval-prompt", {});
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
        const auto bundle = foundation::Bundle::atPath(op->source->properties.bundlePath);
        extensionName = (bundle ? bundle->infoValue("CFBundleDisplayName") : std::nullopt)
                            .value_or(op->source->executableName);
    }
    std::vector<std::string> args = {
        program,       "--extension-id", op->identifier,     "--extension-name",
        extensionName, "--app-name",     op->applicationName};
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        resetSignals();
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
    op->promptPid = pid;
    promptPids_[pid] = op->id;
}

void ManagerService::updateAutostart() {
    std::string error;
    const bool wanted = !installer_.installed().empty();
    if (!AutostartEntry::update(wanted, options_.executablePath, &error)) {
        logger.error("cannot update the autostart entry: %s", error.c_str());
    }
}

// ---- processes -------------------------------------------------------------

bool ManagerService::startProcess(const std::string& identifier, std::string* error) {
    if (shuttingDown_) {
        // Nothing started now would ever be stopped: the manager leaves once
        // the extensions it knows of have stopped.
        *error = "the extension manager is stopping";
        return false;
    }
    const auto bundle = installer_.installedBundle(identifier);
    if (!bundle) {
        *error = "it is not installed (or its installation is damaged)";
        return false;
    }
    const std::string workDirectory = paths::workDirectory(identifier);
    if (!paths::makeDirectories(workDirectory, 0700, error)) {
        return false;
    }
    const std::string logDirectory = paths::logDirectory();
    if (!paths::makeDirectories(logDirectory, 0700, error)) {
        return false;
    }
    const std::string logPath = logDirectory + "/" + identifier + ".log";
    struct stat st {};
    if (::stat(logPath.c_str(), &st) == 0 && st.st_size > kMaxLogSize) {
        const std::string old = logPath + ".old";
        ::rename(logPath.c_str(), old.c_str());
    }
    UniqueFD logFd(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    UniqueFD nullFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!logFd || !nullFd) {
        *error = "cannot open " + logPath + ": " + std::strerror(errno);
        return false;
    }
    ExtensionSandbox sandbox;
    std::string note;
    ExtensionSandbox::Paths sandboxPaths;
    sandboxPaths.installation = bundle->properties.bundlePath;
    sandboxPaths.workDirectory = workDirectory;
    sandboxPaths.providersDirectory = cmio::wire::providersDirectory();
    sandboxPaths.executable = bundle->executablePath;
    if (!sandbox.prepare(sandboxPaths, &note, error)) {
        return false;
    }
    if (!note.empty() && !sandboxNoted_) {
        sandboxNoted_ = true;
        logger.error("%s", note.c_str());
    }
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        *error = std::string("cannot make a pipe: ") + std::strerror(errno);
        return false;
    }
    std::string executable = bundle->executablePath;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(report[0]);
        auto die = [&](int code) {
            const int e = errno != 0 ? errno : code;
            if (::write(report[1], &e, sizeof e) < 0) {
                // nothing more to tell
            }
            ::_exit(127);
        };
        resetSignals();
        ::setpgid(0, 0);
        // Dies with the manager, so a new manager never meets an old copy.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) {
            die(ESRCH);
        }
        if (::dup2(nullFd.get(), 0) < 0 || ::dup2(logFd.get(), 1) < 0 ||
            ::dup2(logFd.get(), 2) < 0 || ::chdir(workDirectory.c_str()) != 0) {
            die(EIO);
        }
        sandbox.exec(environ);  // returns only when it failed
        die(ENOEXEC);
    }
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        *error = std::string("cannot fork: ") + std::strerror(errno);
        return false;
    }
    ::setpgid(pid, pid);
    int childErrno = 0;
    ssize_t n = 0;
    do {
        n = ::read(report[0], &childErrno, sizeof childErrno);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof childErrno)) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        *error = "cannot run " + executable + ": " + std::strerror(childErrno);
        return false;
    }
    Process& p = processes_[identifier];
    p.state = Process::State::running;
    p.pid = pid;
    p.started = Clock::now();
    if (p.delay.count() == 0) {
        p.delay = options_.restartDelay;
    }
    extensionPids_[pid] = identifier;
    logger.log(log::Level::defaultLevel, "started %s %s (%s), pid %d", identifier.c_str(),
               bundle->properties.bundleShortVersion.c_str(),
               bundle->properties.bundleVersion.c_str(), static_cast<int>(pid));
    return true;
}

void ManagerService::stopProcess(const std::string& identifier, std::function<void()> then) {
    auto it = processes_.find(identifier);
    if (it == processes_.end() || it->second.state == Process::State::stopped) {
        then();
        return;
    }
    Process& p = it->second;
    if (p.state == Process::State::restarting) {
        cancelTimer(&p.restartTimer);
        p.state = Process::State::stopped;
        then();
        return;
    }
    p.onStopped.push_back(std::move(then));
    if (p.state == Process::State::stopping) {
        return;
    }
    p.state = Process::State::stopping;
    const pid_t pid = p.pid;
    if (::kill(-pid, SIGTERM) != 0) {
        ::kill(pid, SIGTERM);
    }
    p.graceTimer = addTimer(options_.stopGrace, [this, identifier, pid] {
        auto found = processes_.find(identifier);
        if (found == processes_.end()) {
            return;
        }
        found->second.graceTimer = 0;
        if (found->second.state == Process::State::stopping && found->second.pid == pid) {
            logger.error("%s did not stop within the grace period; killing it", identifier.c_str());
            if (::kill(-pid, SIGKILL) != 0) {
                ::kill(pid, SIGKILL);
            }
        }
    });
}

void ManagerService::reapChildren() {
    for (;;) {
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, WNOHANG);
        if (pid <= 0) {
            return;
        }
        if (auto it = extensionPids_.find(pid); it != extensionPids_.end()) {
            const std::string identifier = it->second;
            extensionPids_.erase(it);
            processExited(identifier, status);
        } else if (auto prompt = promptPids_.find(pid); prompt != promptPids_.end()) {
            const std::uint64_t opId = prompt->second;
            promptPids_.erase(prompt);
            promptExited(opId, pid, status);
        }
    }
}

void ManagerService::processExited(const std::string& identifier, int status) {
    auto it = processes_.find(identifier);
    if (it == processes_.end()) {
        return;
    }
    Process& p = it->second;
    p.pid = 0;
    if (p.state == Process::State::stopping) {
        cancelTimer(&p.graceTimer);
        p.state = Process::State::stopped;
        logger.log(log::Level::defaultLevel, "%s stopped (%s)", identifier.c_str(),
                   describeStatus(status).c_str());
        auto callbacks = std::move(p.onStopped);
        p.onStopped.clear();
        for (auto& callback : callbacks) {
            callback();
        }
        if (shuttingDown_ && extensionPids_.empty()) {
            running_ = false;
        }
        return;
    }
    if (Clock::now() - p.started >= options_.stableRun) {
        p.delay = options_.restartDelay;
    }
    logger.error("%s %s; restarting it in %lld ms", identifier.c_str(),
                 describeStatus(status).c_str(), static_cast<long long>(p.delay.count()));
    scheduleRestart(identifier);
}

void ManagerService::scheduleRestart(const std::string& identifier) {
    if (shuttingDown_) {
        return;
    }
    Process& p = processes_[identifier];
    if (p.delay.count() == 0) {
        p.delay = options_.restartDelay;
    }
    p.state = Process::State::restarting;
    cancelTimer(&p.restartTimer);
    const milliseconds delay = p.delay;
    p.delay = std::min(p.delay * 2, options_.restartDelayMax);
    p.restartTimer = addTimer(delay, [this, identifier] {
        auto it = processes_.find(identifier);
        if (it == processes_.end() || it->second.state != Process::State::restarting) {
            return;
        }
        it->second.restartTimer = 0;
        ++it->second.restarts;
        std::string error;
        if (!startProcess(identifier, &error)) {
            logger.error("cannot restart %s: %s", identifier.c_str(), error.c_str());
            if (installer_.installedBundle(identifier)) {
                scheduleRestart(identifier);
            } else {
                processes_.erase(identifier);
            }
            return;
        }
        logger.log(log::Level::defaultLevel, "restarted %s (restart %ld)", identifier.c_str(),
                   it->second.restarts);
    });
}

void ManagerService::promptExited(std::uint64_t operationId, pid_t pid, int status) {
    auto it = operations_.find(operationId);
    if (it == operations_.end()) {
        return;
    }
    auto op = it->second;
    if (op->promptPid != pid || op->stage != Operation::Stage::awaitingApproval) {
        return;
    }
    op->promptPid = 0;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        std::string error;
        if (!settings_.approve(op->identifier, &error)) {
            finish(op, makeSystemExtensionError(OSSystemExtensionErrorInstallFailed,
                                                "Cannot record the approval: " + error + "."));
            return;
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
                   describeStatus(status).c_str(), op->identifier.c_str());
    }
}

void ManagerService::shutDown() {
    if (shuttingDown_) {
        return;
    }
    shuttingDown_ = true;
    logger.log(log::Level::defaultLevel, "stopping the extension manager");
    server_->stop();
    for (auto& [pid, opId] : promptPids_) {
        ::kill(pid, SIGTERM);
    }
    std::vector<std::string> running;
    for (const auto& [pid, identifier] : extensionPids_) {
        running.push_back(identifier);
    }
    for (auto& [identifier, p] : processes_) {
        cancelTimer(&p.restartTimer);
        if (p.state == Process::State::restarting) {
            p.state = Process::State::stopped;
        }
    }
    if (running.empty()) {
        running_ = false;
        return;
    }
    for (const auto& identifier : running) {
        stopProcess(identifier, [] {});
    }
}

}  // namespace platform::sysext
