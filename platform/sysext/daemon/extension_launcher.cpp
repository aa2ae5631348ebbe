#include "platform/sysext/daemon/extension_launcher.h"

#include <fcntl.h>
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
#include "platform/sysext/daemon/extension_sandbox.h"
#include "platform/sysext/os_system_extension_error.h"
#include "platform/sysext/sysext_error.h"
#include "platform/sysext/sysext_paths.h"

extern char** environ;

namespace platform::sysext {

namespace {

const log::Logger logger("org.quorvane.sysextd", "manager");

constexpr off_t kMaxLogSize = 1024 * 1024;

}  // namespace

void ExtensionLauncher::resetSignalsInChild() {
    sigset_t all;
    sigemptyset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGXFSZ}) {
        ::signal(s, SIG_DFL);
    }
}

pid_t ExtensionLauncher::launch(const std::string& identifier, foundation::Error* error) {
    const auto bundle = installer_.installedBundle(identifier);
    if (!bundle) {
        fail(error,
             makeSystemExtensionError(OSSystemExtensionErrorLaunchFailed,
                                      "it is not installed (or its installation is damaged)"));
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
    struct stat st {};
    if (::stat(logPath.c_str(), &st) == 0 && st.st_size > kMaxLogSize) {
        const std::string old = logPath + ".old";
        ::rename(logPath.c_str(), old.c_str());
    }
    UniqueFD logFd(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    UniqueFD nullFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!logFd || !nullFd) {
        fail(error, posixError(errno, "cannot open", logPath));
        return 0;
    }
    ExtensionSandbox sandbox;
    std::string note;
    ExtensionSandbox::Paths sandboxPaths;
    sandboxPaths.installation = bundle->properties.bundlePath;
    sandboxPaths.workDirectory = workDirectory;
    sandboxPaths.providersDirectory = cmio::wire::providersDirectory();
    sandboxPaths.executable = bundle->executablePath;
    if (!sandbox.prepare(sandboxPaths, &note, error)) {
        return 0;
    }
    if (!note.empty() && !sandboxNoted_) {
        sandboxNoted_ = true;
        logger.error("%s", note.c_str());
    }
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        fail(error, {foundation::kPosixErrorDomain, errno,
                     std::string("cannot make a pipe: ") + std::strerror(errno)});
        return 0;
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
        resetSignalsInChild();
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
        fail(error, {foundation::kPosixErrorDomain, errno,
                     std::string("cannot fork: ") + std::strerror(errno)});
        return 0;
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
        fail(error, posixError(childErrno, "cannot run", executable));
        return 0;
    }
    logger.log(log::Level::defaultLevel, "started %s %s (%s), pid %d", identifier.c_str(),
               bundle->properties.bundleShortVersion.c_str(),
               bundle->properties.bundleVersion.c_str(), static_cast<int>(pid));
    return pid;
}

}  // namespace platform::sysext
