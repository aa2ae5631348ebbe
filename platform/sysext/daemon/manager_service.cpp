#include "platform/sysext/daemon/manager_service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/file.h>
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

#include "platform/cmio/wire/runtime_dir.h"
#include "platform/log/log.h"
#include "platform/sysext/sysext_paths.h"

namespace platform::sysext {

namespace {

using std::chrono::milliseconds;

const log::Logger logger("org.quorvane.sysextd", "manager");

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

}  // namespace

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
    o.idleExit = envMs("ORVIK_SYSEXTD_IDLE_EXIT_MS", o.idleExit);
    return o;
}

ManagerService::ManagerService(ManagerOptions options)
    : options_(std::move(options)),
      settings_(paths::settingsPath()),
      installer_(paths::installRoot()),
      launcher_(installer_) {}

ManagerService::~ManagerService() = default;

int ManagerService::run() {
    if (!setUp()) {
        return lock_ ? 1 : 0;
    }
    while (running_) {
        // Every change of what the manager looks after happens in a round.
        idleWatch_->report(idle() ? IdleWatch::State::idle : IdleWatch::State::busy);
        loop_->runOnce(-1);
    }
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
    loop_ = dispatch::EventLoop::create(dispatch::TimerSlack::ignored);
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
    launcher_.attach(loop_);
    queue_ = std::make_shared<dispatch::LoopQueue>("org.quorvane.sysextd",
                                                   dispatch::QoS::defaultQoS, loop_);
    ExtensionSupervisor::Options supervision;
    supervision.restartDelay = options_.restartDelay;
    supervision.restartDelayMax = options_.restartDelayMax;
    supervision.stableRun = options_.stableRun;
    supervision.stopGrace = options_.stopGrace;
    gateKeeper_ = std::make_unique<CameraGateKeeper>(*loop_, CameraGateKeeper::Options{}, [this] {
        return supervisor_ != nullptr && !supervisor_->pids().empty();
    });
    supervisor_ = std::make_unique<ExtensionSupervisor>(
        queue_, supervision,
        [this](const std::string& identifier, foundation::Error* error) {
            const pid_t started = launcher_.launch(identifier, error);
            if (started > 0) {
                gateKeeper_->extensionStarted();
            }
            return started;
        },
        [this](pid_t leader, int signal) { launcher_.signal(leader, signal); },
        [this](const std::string& identifier) {
            return installer_.installedBundle(identifier).has_value();
        });
    RequestPipeline::Options requests;
    requests.replacementAnswerDeadline = options_.replacementAnswerDeadline;
    requests.executablePath = options_.executablePath;
    pipeline_ =
        std::make_unique<RequestPipeline>(queue_, requests, settings_, installer_, *supervisor_);
    clients_ =
        std::make_unique<ManagerClients>(*loop_, *pipeline_, *supervisor_, installer_, settings_);
    if (!clients_->listen(std::move(listener), options_.firstMessageDeadline)) {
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
            logger.error(
                "%s is installed but not approved (were the settings set aside?); not started: "
                "run orvik-ctl extensions approve %s, or activate it again",
                identifier.c_str(), identifier.c_str());
            continue;
        }
        foundation::Error error;
        if (!supervisor_->start(identifier, &error)) {
            logger.error("cannot start %s: %s", identifier.c_str(),
                         error.localizedDescription.c_str());
            supervisor_->scheduleRestart(identifier);
        }
    }
    pipeline_->updateAutostart();
    idleWatch_ = std::make_unique<IdleWatch>(queue_, options_.idleExit, [this] { leaveIdle(); });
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

void ManagerService::reapChildren() {
    for (;;) {
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, WNOHANG);
        if (pid <= 0) {
            return;
        }
        if (gateKeeper_ && gateKeeper_->exited(pid, status)) {
            continue;
        }
        launcher_.ended(pid);  // its room emptied before any restart
        if (!supervisor_->exited(pid, status)) {
            pipeline_->promptExited(pid, status);
        }
    }
}

bool ManagerService::idle() const {
    // The cheap checks first: the installation is read from disk.
    return !shuttingDown_ && !clients_->hasConnections() && pipeline_->idle() &&
           supervisor_->pids().empty() && installer_.installed().empty();
}

void ManagerService::leaveIdle() {
    if (!running_ || !idle()) {
        return;  // something came in during the round that ran the timer
    }
    // The order keeps every client that comes now:
    // 1. The socket's name goes: a client that looks for the manager from
    //    now on finds none and starts a new one.
    // 2. The listener stops taking connections (shutdown): a connect that
    //    found the socket before 1 but is not queued yet is refused, and
    //    that client starts a new manager too. After this the backlog only
    //    shrinks.
    // 3. The lock goes, so that new manager can take over at once; this one
    //    touches nothing shared any more.
    // 4. A connection queued before 2 is closed unread when the listener
    //    closes: the manager acts on nothing it did not answer, so its
    //    client library sends the request again (a reset before any answer
    //    means "unread"), to the new manager.
    ::unlink(socketPath_.c_str());
    socketPath_.clear();  // from now on the name may be the next manager's
    ::shutdown(clients_->listenerFd(), SHUT_RD);
    lock_.reset();
    clients_->stop();
    logger.log(log::Level::defaultLevel,
               "nothing installed, nothing to do and no client for %lld ms: the extension "
               "manager exits (a client starts it again when needed)",
               static_cast<long long>(options_.idleExit.count()));
    running_ = false;
}

void ManagerService::shutDown() {
    if (shuttingDown_) {
        return;
    }
    shuttingDown_ = true;
    logger.log(log::Level::defaultLevel, "stopping the extension manager");
    clients_->stop();
    pipeline_->shutDown();
    supervisor_->shutDown([this] { running_ = false; });
}

}  // namespace platform::sysext
