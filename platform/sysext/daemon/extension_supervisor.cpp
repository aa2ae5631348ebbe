/*
 * Keeps one Process record per extension identifier and moves it through stopped, running,
 * restarting and stopping. start launches through the launcher and records the pid in pids_, the
 * reverse map that exited uses when the owner reports a reaped child. exited then either finishes
 * a stop, running its callbacks, or schedules a restart with a growing delay. stop sends SIGTERM
 * and arms a grace timer for SIGKILL; shutDown stops everything and fires its callback once pids_
 * is empty. Timer callbacks capture this and the identifier and look the record up again, because
 * it may have changed or gone.
 */
#include "platform/sysext/daemon/extension_supervisor.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/log/log.h"
#include "platform/sysext/daemon/one_shot_timer.h"
#include "platform/sysext/os_system_extension_error.h"
#include "platform/sysext/sysext_error.h"

namespace platform::sysext {

namespace {

const log::Logger logger("org.quorvane.sysextd", "supervisor");

std::uint64_t nowNanoseconds() {
    return dispatch::DispatchTime::now().hostNanoseconds;
}

}  // namespace

// A status that neither exited nor was signalled is reported as "ended".
std::string ExtensionSupervisor::describeStatus(int status) {
    if (WIFEXITED(status)) {
        return "exited with status " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return std::string("was killed by signal ") + std::to_string(WTERMSIG(status)) + " (" +
               strsignal(WTERMSIG(status)) + ")";
    }
    return "ended";
}

ExtensionSupervisor::ExtensionSupervisor(dispatch::QueueRef queue, Options options,
                                         Launcher launcher, Signaller signaller,
                                         InstalledCheck installed)
    : queue_(std::move(queue)),
      options_(options),
      launcher_(std::move(launcher)),
      signaller_(std::move(signaller)),
      installed_(std::move(installed)) {}

// Pending timers are cancelled because their callbacks capture this.
ExtensionSupervisor::~ExtensionSupervisor() {
    for (auto& [identifier, p] : processes_) {
        cancelTimer(&p.restartTimer);
        cancelTimer(&p.graceTimer);
    }
}

bool ExtensionSupervisor::start(const std::string& identifier, foundation::Error* error) {
    if (shuttingDown_) {
        // Nothing started now would ever be stopped: the manager leaves once
        // the extensions it knows of have stopped.
        fail(error, {OSSystemExtensionErrorDomain, OSSystemExtensionErrorLaunchFailed,
                     "the extension manager is stopping"});
        return false;
    }
    const pid_t pid = launcher_(identifier, error);
    if (pid <= 0) {
        return false;
    }
    // operator[] creates the record on the first start and keeps the restart count and the grown
    // delay from earlier runs.
    Process& p = processes_[identifier];
    p.state = State::running;
    p.pid = pid;
    p.started = nowNanoseconds();
    // A zero delay marks a fresh record; a failing extension keeps its doubled delay.
    if (p.delay.count() == 0) {
        p.delay = options_.restartDelay;
    }
    pids_[pid] = identifier;
    return true;
}

void ExtensionSupervisor::stop(const std::string& identifier, std::function<void()> then) {
    auto it = processes_.find(identifier);
    // An unknown or stopped identifier gets then at once, so every caller receives its callback.
    if (it == processes_.end() || it->second.state == State::stopped) {
        then();
        return;
    }
    Process& p = it->second;
    // A pending restart has no process to signal, so cancelling its timer completes the stop.
    if (p.state == State::restarting) {
        cancelTimer(&p.restartTimer);
        p.state = State::stopped;
        then();
        return;
    }
    p.onStopped.push_back(std::move(then));
    // A second stop while one is under way only queues its callback; the signals go out once.
    if (p.state == State::stopping) {
        return;
    }
    p.state = State::stopping;
    const pid_t pid = p.pid;
    signaller_(pid, SIGTERM);
    // The timer captures pid and kills only if that same process is still stopping, so a later run
    // with a new pid is never hit by an old timer.
    p.graceTimer = startOneShotTimer(queue_, options_.stopGrace, [this, identifier, pid] {
        auto found = processes_.find(identifier);
        if (found == processes_.end()) {
            return;
        }
        found->second.graceTimer.reset();
        if (found->second.state == State::stopping && found->second.pid == pid) {
            logger.error("%s did not stop within the grace period; killing it", identifier.c_str());
            signaller_(pid, SIGKILL);
        }
    });
}

void ExtensionSupervisor::forget(const std::string& identifier) {
    auto it = processes_.find(identifier);
    if (it == processes_.end() || it->second.state != State::stopped) {
        return;
    }
    processes_.erase(it);
}

bool ExtensionSupervisor::exited(pid_t pid, int status) {
    const auto found = pids_.find(pid);
    if (found == pids_.end()) {
        return false;
    }
    // The identifier is copied because its pids_ entry is erased next.
    const std::string identifier = found->second;
    pids_.erase(found);
    auto it = processes_.find(identifier);
    if (it == processes_.end()) {
        return true;
    }
    Process& p = it->second;
    p.pid = 0;
    // Only a stop the supervisor asked for ends here; any other exit leads to a restart.
    if (p.state == State::stopping) {
        cancelTimer(&p.graceTimer);
        p.state = State::stopped;
        logger.log(log::Level::defaultLevel, "%s stopped (%s)", identifier.c_str(),
                   describeStatus(status).c_str());
        // Callbacks are moved out before they run, so one that calls stop again queues into a
        // fresh list instead of this loop.
        auto callbacks = std::move(p.onStopped);
        p.onStopped.clear();
        for (auto& callback : callbacks) {
            callback();
        }
        checkAllStopped();
        return true;
    }
    const auto ran = std::chrono::nanoseconds(nowNanoseconds() - p.started);
    // A run of at least stableRun resets the back-off: with the defaults, one that ran 45 s
    // restarts after 1 s, and one that ran 10 s waits the grown delay.
    if (ran >= options_.stableRun) {
        p.delay = options_.restartDelay;
    }
    // During shutdown an extension that ends on its own is not restarted; it only counts toward
    // all stopped.
    if (shuttingDown_) {
        p.state = State::stopped;
        checkAllStopped();
        return true;
    }
    logger.error("%s %s; restarting it in %lld ms", identifier.c_str(),
                 describeStatus(status).c_str(), static_cast<long long>(p.delay.count()));
    scheduleRestart(identifier);
    return true;
}

void ExtensionSupervisor::scheduleRestart(const std::string& identifier) {
    if (shuttingDown_) {
        return;
    }
    Process& p = processes_[identifier];
    if (p.delay.count() == 0) {
        p.delay = options_.restartDelay;
    }
    p.state = State::restarting;
    cancelTimer(&p.restartTimer);
    // The current delay is used now and the next one is doubled and capped: with the defaults 1,
    // 2, 4, 8, 16, 32 s, then 60 s each time.
    const std::chrono::milliseconds delay = p.delay;
    p.delay = std::min(p.delay * 2, options_.restartDelayMax);
    p.restartTimer =
        startOneShotTimer(queue_, delay, [this, identifier] { restartNow(identifier); });
}

void ExtensionSupervisor::restartNow(const std::string& identifier) {
    auto it = processes_.find(identifier);
    // A stop or shutdown since scheduling changed the state, so a late timer does nothing.
    if (it == processes_.end() || it->second.state != State::restarting) {
        return;
    }
    it->second.restartTimer.reset();
    ++it->second.restarts;
    foundation::Error error;
    if (!start(identifier, &error)) {
        logger.error("cannot restart %s: %s", identifier.c_str(),
                     error.localizedDescription.c_str());
        // A failed restart of an installed extension is retried with the next, longer delay; one
        // no longer installed is dropped.
        if (installed_(identifier)) {
            scheduleRestart(identifier);
        } else {
            processes_.erase(identifier);
        }
        return;
    }
    logger.log(log::Level::defaultLevel, "restarted %s (restart %ld)", identifier.c_str(),
               it->second.restarts);
}

void ExtensionSupervisor::shutDown(std::function<void()> allStopped) {
    shuttingDown_ = true;
    allStopped_ = std::move(allStopped);
    std::vector<std::string> running;
    for (const auto& [pid, identifier] : pids_) {
        running.push_back(identifier);
    }
    // Pending restarts are cancelled and marked stopped; start also refuses while shuttingDown_ is
    // set, so nothing runs again.
    for (auto& [identifier, p] : processes_) {
        cancelTimer(&p.restartTimer);
        if (p.state == State::restarting) {
            p.state = State::stopped;
        }
    }
    // Only processes in pids_ are signalled; their no-op callbacks leave the completion to
    // checkAllStopped.
    for (const auto& identifier : running) {
        stop(identifier, [] {});
    }
    // Called here too so that allStopped runs at once when nothing is running.
    checkAllStopped();
}

void ExtensionSupervisor::checkAllStopped() {
    // allStopped_ is moved out and cleared before the call, so it runs only once even if it
    // re-enters.
    if (shuttingDown_ && pids_.empty() && allStopped_) {
        auto done = std::move(allStopped_);
        allStopped_ = nullptr;
        done();
    }
}

std::optional<ExtensionSupervisor::Status> ExtensionSupervisor::status(
    const std::string& identifier) const {
    const auto it = processes_.find(identifier);
    if (it == processes_.end()) {
        return std::nullopt;
    }
    return Status{it->second.state, it->second.pid, it->second.restarts};
}

}  // namespace platform::sysext
