/*
 * Starts and supervises the camera gate helper for the manager. extensionStarted launches it only
 * when no gate runs and no restart is pending; the manager hands every reaped child to exited,
 * which claims the gate's pid and, if extensionsRun_ still reports running extensions, schedules a
 * restart on the loop with a delay that doubles up to restartDelayMax, or resets the delay once
 * none run. start forks and execs the helper, with its output appended to a log that is rotated
 * once past 1 MiB. pid_ and restart_ are the shared state: zero means no gate and no pending
 * restart.
 */
#include "platform/sysext/daemon/camera_gate_keeper.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/log/log.h"
#include "platform/media/unique_fd.h"
#include "platform/sysext/daemon/extension_launcher.h"
#include "platform/sysext/daemon/extension_supervisor.h"
#include "platform/sysext/sysext_paths.h"

extern char** environ;

namespace platform::sysext {

namespace {

const log::Logger logger("org.quorvane.sysextd", "manager");

constexpr const char* kGateName = "orvik-camera-gate";
// A log larger than this is renamed to .log.old before the next start; rename replaces any earlier
// .old, so one old copy is kept.
constexpr off_t kMaxLogSize = 1024 * 1024;

}  // namespace

// delay_ starts at restartDelay and grows only through repeated restarts while extensions run.
CameraGateKeeper::CameraGateKeeper(dispatch::EventLoop& loop, Options options,
                                   ExtensionsRun extensionsRun)
    : loop_(loop),
      options_(options),
      extensionsRun_(std::move(extensionsRun)),
      delay_(options.restartDelay) {
    // Read by the camera service (platform/cmio/service/camera_gate_launcher.h).
    ::setenv("ORVIK_CAMERA_GATE", "supervised", 1);
}

CameraGateKeeper::~CameraGateKeeper() {
    // The pending restart callback captures this, so it must be cancelled before the object goes
    // away.
    if (restart_ != 0) {
        loop_.cancelTimeout(restart_);
    }
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);  // reaped by whoever reaps the manager's children
    }
}

void CameraGateKeeper::extensionStarted() {
    // Both checks keep a second gate from starting: one is running, or the restart timer will
    // start it.
    if (pid_ == 0 && restart_ == 0) {
        start();
    }
}

bool CameraGateKeeper::exited(pid_t pid, int status) {
    // pid_ == 0 means no gate, so a reaped pid is never taken as the gate then; false lets the
    // caller match the child elsewhere.
    if (pid_ == 0 || pid != pid_) {
        return false;
    }
    pid_ = 0;
    // No extension runs: the gate ending is expected, so it is only logged and the backoff goes
    // back to its start.
    if (!extensionsRun_()) {
        logger.info("the camera gate %s", ExtensionSupervisor::describeStatus(status).c_str());
        delay_ = options_.restartDelay;
        return true;
    }
    // With cameras running, a gate that ended (crashed, or found another gate
    // serving) is started again; one that serves stays.
    logger.error("the camera gate %s while extensions run; starting it again in %lld ms",
                 ExtensionSupervisor::describeStatus(status).c_str(),
                 static_cast<long long>(delay_.count()));
    // The callback clears restart_ first so extensionStarted can act again, and checks again
    // because a gate may have started or every extension may have stopped meanwhile.
    restart_ = loop_.runAfter(delay_, [this] {
        restart_ = 0;
        if (pid_ == 0 && extensionsRun_()) {
            start();
        }
    });
    // The wait just scheduled is the value before doubling. With 1000 and 60000 ms the waits go
    // 1000, 2000, 4000 … 32000, then 60000, since 64000 is capped.
    delay_ = std::min(delay_ * 2, options_.restartDelayMax);
    return true;
}

void CameraGateKeeper::start() {
    const std::string program = paths::helperProgram(kGateName, ORVIK_CAMERA_GATE_BUILD_PATH);
    if (program.empty()) {
        // missingLogged_ keeps a missing helper from being logged on every extension start.
        if (!missingLogged_) {
            missingLogged_ = true;
            logger.error("%s is not installed: cameras get no PipeWire node", kGateName);
        }
        return;
    }
    const std::string logDirectory = paths::logDirectory();
    foundation::Error error;
    if (!paths::makeDirectories(logDirectory, 0700, &error)) {
        logger.error("cannot start the camera gate: %s", error.localizedDescription.c_str());
        return;
    }
    const std::string logPath = logDirectory + "/" + kGateName + ".log";
    struct stat st {};
    if (::stat(logPath.c_str(), &st) == 0 && st.st_size > kMaxLogSize) {
        const std::string old = logPath + ".old";
        ::rename(logPath.c_str(), old.c_str());
    }
    UniqueFD logFd(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    // The child reads from /dev/null.
    UniqueFD nullFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!logFd || !nullFd) {
        logger.error("cannot start the camera gate: cannot open %s: %s", logPath.c_str(),
                     std::strerror(errno));
        return;
    }
    // argv and parent are prepared before fork so the child only makes system calls.
    char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ExtensionLauncher::resetSignalsInChild();
        // getppid is compared with the pid taken before fork: if the manager died before
        // PR_SET_PDEATHSIG took effect, the child exits. dup2 copies lack O_CLOEXEC, so standard
        // input, output and error survive execve while the originals close.
        if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent ||
            ::dup2(nullFd.get(), 0) < 0 || ::dup2(logFd.get(), 1) < 0 ||
            ::dup2(logFd.get(), 2) < 0 || ::chdir("/") != 0) {
            ::_exit(127);
        }
        ::execve(argv[0], argv, environ);
        ::_exit(127);
    }
    // Fork failed; in the parent both descriptors are closed by UniqueFD on every return.
    if (pid < 0) {
        logger.error("cannot start the camera gate: %s", std::strerror(errno));
        return;
    }
    pid_ = pid;
    logger.info("camera gate %s started, pid %d", program.c_str(), static_cast<int>(pid));
}

}  // namespace platform::sysext
