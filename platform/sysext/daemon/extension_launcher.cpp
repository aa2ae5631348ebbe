/*
 * Starts an installed extension as a sandboxed child process and keeps track of it until it is
 * reaped. launch() gathers the bundle, its work and log folders, a log pipe, a camera room and a
 * ready pipe, then forks. The child wires up its standard streams and execs the sandbox, and
 * reports any failure's errno through a close-on-exec pipe before exec. Each started child is kept
 * in running_ by pid, with its log, room and ready pipe, until ended() drains the log and drops
 * the entry. attach() must come before launch().
 */
#include "platform/sysext/daemon/extension_launcher.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/cmio/wire/runtime_dir.h"
#include "platform/log/log.h"
#include "platform/media/unique_fd.h"
#include "platform/sysext/daemon/extension_environment.h"
#include "platform/sysext/daemon/extension_sandbox.h"
#include "platform/sysext/os_system_extension_error.h"
#include "platform/sysext/sysext_error.h"
#include "platform/sysext/sysext_paths.h"

extern char** environ;

namespace platform::sysext {

namespace {

const log::Logger logger("org.quorvane.sysextd", "manager");

}  // namespace

ExtensionLauncher::ExtensionLauncher(const ExtensionInstaller& installer)
    : installer_(installer), limits_(ExtensionLimits::fromEnvironment()) {}

ExtensionLauncher::~ExtensionLauncher() = default;

void ExtensionLauncher::attach(std::shared_ptr<dispatch::EventLoop> loop) {
    loop_ = std::move(loop);
}

// Blocked signals stay blocked and ignored ones stay ignored across exec, so the mask is emptied
// and each listed signal is set back to SIG_DFL before the extension runs.
void ExtensionLauncher::resetSignalsInChild() {
    sigset_t all;
    sigemptyset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGXFSZ}) {
        ::signal(s, SIG_DFL);
    }
}

// The ready pipe is non-blocking, so the read returns 1 only once orvik-sysext-enter has written
// its byte. The answer is latched in takesSigterm, so later SIGTERMs skip the read. With no ready
// pipe, or no byte yet, the SIGTERM becomes SIGKILL.
void ExtensionLauncher::signal(pid_t leader, int signal) {
    if (signal == SIGTERM) {
        const auto it = running_.find(leader);
        if (it != running_.end() && !it->second.takesSigterm) {
            char byte = 0;
            it->second.takesSigterm =
                it->second.ready && ::read(it->second.ready.get(), &byte, 1) == 1;
            if (!it->second.takesSigterm) {
                logger.info("%s is still entering its sandbox: ending it at once",
                            it->second.identifier.c_str());
                signal = SIGKILL;
            }
        }
    }
    // A negative pid signals the whole process group. If that fails, only the leader itself is
    // tried.
    if (::kill(-leader, signal) != 0) {
        ::kill(leader, signal);
    }
}

// Unknown pids are ignored. The log is drained before the entry is erased, because erasing
// destroys the ExtensionLog (ending its watch) and the RoomClaims.
void ExtensionLauncher::ended(pid_t pid) {
    const auto it = running_.find(pid);
    if (it == running_.end()) {
        return;
    }
    if (it->second.log) {
        it->second.log->drain();
    }
    running_.erase(it);
}

pid_t ExtensionLauncher::launch(const std::string& identifier, foundation::Error* error) {
    const auto bundle = installer_.installedBundle(identifier);
    if (!bundle) {
        fail(error,
             makeSystemExtensionError(OSSystemExtensionErrorLaunchFailed,
                                      "it is not installed (or its installation is damaged)"));
        return 0;
    }
    if (!loop_) {
        fail(error, makeSystemExtensionError(OSSystemExtensionErrorLaunchFailed,
                                             "the extension manager is not set up"));
        return 0;
    }
    const std::string workDirectory = paths::workDirectory(identifier);
    if (!paths::makeDirectories(workDirectory, 0700, error)) {
        return 0;
    }
    const std::string logDirectory = paths::logDirectory();
    if (!paths::makeDirectories(logDirectory, 0700, error)) {
        return 0;
    }
    const std::string logPath = logDirectory + "/" + identifier + ".log";
    // The log limit is in bytes: the default 1024 KiB gives 1,048,576.
    auto log = std::make_unique<ExtensionLog>(*loop_, logPath, limits_.logKiB * 1024);
    UniqueFD logFd = log->open();
    // This becomes the child's standard input.
    UniqueFD nullFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!logFd || !nullFd) {
        fail(error, posixError(errno, "cannot open", logPath));
        return 0;
    }
    const std::string roomPath = cmio::wire::roomDirectory(cmio::wire::roomName(identifier));
    // Two different identifiers whose roomName() is the same would share one camera room, so the
    // second launch is refused. A running copy of the same identifier is not a conflict.
    for (const auto& [other, running] : running_) {
        if (running.identifier != identifier &&
            cmio::wire::roomName(running.identifier) == cmio::wire::roomName(identifier)) {
            fail(error, makeSystemExtensionError(
                            OSSystemExtensionErrorLaunchFailed,
                            "its camera room would be the one of " + running.identifier));
            return 0;
        }
    }
    auto room = std::make_unique<RoomClaims>(*loop_, identifier);
    if (!room->open()) {
        fail(error, posixError(errno, "cannot make the camera room", roomPath));
        return 0;
    }
    // Told to orvik-sysext-enter (which writes one byte on it once the
    // extension takes SIGTERM) by number: it is inherited across bwrap.
    int ready[2] = {-1, -1};
    // The read end is non-blocking so signal() can poll it without waiting. Both ends are
    // close-on-exec; only the namespaces path in the child clears the flag on the write end.
    if (::pipe2(ready, O_CLOEXEC | O_NONBLOCK) != 0) {
        fail(error, {foundation::kPosixErrorDomain, errno,
                     std::string("cannot make a pipe: ") + std::strerror(errno)});
        return 0;
    }
    UniqueFD readyRead(ready[0]);
    UniqueFD readyWrite(ready[1]);
    ExtensionSandbox sandbox;
    std::string note;
    ExtensionSandbox::Paths sandboxPaths;
    sandboxPaths.installation = bundle->properties.bundlePath;
    sandboxPaths.workDirectory = workDirectory;
    sandboxPaths.providersDirectory = roomPath;
    sandboxPaths.executable = bundle->executablePath;
    sandboxPaths.folderMiB = limits_.folderMiB;
    sandboxPaths.enterArguments = limits_.arguments();
    sandboxPaths.enterArguments.insert(sandboxPaths.enterArguments.end(),
                                       {"--ready-fd", std::to_string(readyWrite.get())});
    if (!sandbox.prepare(sandboxPaths, &note, error)) {
        return 0;
    }
    // The sandbox's note is logged by the first launch that gets one and by no later launch.
    if (!note.empty() && !sandboxNoted_) {
        sandboxNoted_ = true;
        logger.error("%s", note.c_str());
    }
    // The manager's camera gate publishes this extension's PipeWire nodes:
    // the camera must not start one of its own (inside its sandbox).
    const ExtensionEnvironment environment(
        environ, {{"CMIO_PROVIDERS_DIR", roomPath}, {"ORVIK_CAMERA_GATE", "supervised"}});
    const bool namespaces = sandbox.usesNamespaces();
    int report[2];
    // The report pipe is close-on-exec: a successful exec closes the child's write end and the
    // parent reads end of file, while a failure writes one int errno first.
    if (::pipe2(report, O_CLOEXEC) != 0) {
        fail(error, {foundation::kPosixErrorDomain, errno,
                     std::string("cannot make a pipe: ") + std::strerror(errno)});
        return 0;
    }
    std::string executable = bundle->executablePath;
    // Taken before fork: if the manager dies before prctl takes effect, the child is reparented
    // and getppid() no longer matches, so the child ends itself.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(report[0]);
        // The current errno is reported when it is set, otherwise the given code. The exit status
        // is always 127.
        auto die = [&](int code) {
            const int e = errno != 0 ? errno : code;
            if (::write(report[1], &e, sizeof e) < 0) {
                // nothing more to tell
            }
            ::_exit(127);
        };
        // setpgid is called here and again in the parent, so the group exists whichever process
        // runs first.
        resetSignalsInChild();
        ::setpgid(0, 0);
        // Dies with the manager, so a new manager never meets an old copy.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) {
            die(ESRCH);
        }
        // dup2 leaves the new descriptors 0, 1 and 2 without close-on-exec, so the copies survive
        // exec while the originals close.
        if (::dup2(nullFd.get(), 0) < 0 || ::dup2(logFd.get(), 1) < 0 ||
            ::dup2(logFd.get(), 2) < 0 || ::chdir(workDirectory.c_str()) != 0) {
            die(EIO);
        }
        if (namespaces) {
            // orvik-sysext-enter closes every other descriptor.
            if (::fcntl(readyWrite.get(), F_SETFD, 0) != 0) {
                die(EIO);
            }
        } else {
            // No orvik-sysext-enter here: the limits and the closing are ours.
            if (!limits_.apply(false)) {
                die(EPERM);
            }
            ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        }
        sandbox.exec(environment.envp());  // returns only when it failed
        die(ENOEXEC);
    }
    ::close(report[1]);
    // report[1] is closed before this check in both cases, so a read in the parent can reach end
    // of file once the child's copy is gone too.
    if (pid < 0) {
        ::close(report[0]);
        fail(error, {foundation::kPosixErrorDomain, errno,
                     std::string("cannot fork: ") + std::strerror(errno)});
        return 0;
    }
    ::setpgid(pid, pid);
    int childErrno = 0;
    ssize_t n = 0;
    // The read is retried on EINTR. A full int means the child failed before or at exec; 0 bytes
    // means exec succeeded.
    do {
        n = ::read(report[0], &childErrno, sizeof childErrno);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof childErrno)) {
        // The failed child is reaped here, so it is not left as a zombie.
        int status = 0;
        ::waitpid(pid, &status, 0);
        fail(error, posixError(childErrno, "cannot run", executable));
        return 0;
    }
    // When launch() returns, the parent's copies of the log write end, /dev/null and the ready
    // write end close. Only the child then holds the log pipe, so the log sees a hang-up when the
    // child's side is gone.
    Running& running = running_[pid];
    running.identifier = identifier;
    running.ready = std::move(readyRead);
    running.takesSigterm = !namespaces;  // without bwrap, SIGTERM is never ignored
    running.log = std::move(log);
    running.room = std::move(room);
    logger.log(log::Level::defaultLevel, "started %s %s (%s), pid %d", identifier.c_str(),
               bundle->properties.bundleShortVersion.c_str(),
               bundle->properties.bundleVersion.c_str(), static_cast<int>(pid));
    return pid;
}

}  // namespace platform::sysext
