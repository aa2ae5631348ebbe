/*
 * Finds the camera gate program and starts it detached, unless the environment says the extension
 * manager runs it. gateProgram() takes the first match among the environment variable, the build
 * tree, the folder beside this executable, the installed helper folder and PATH.
 * startUnlessSupervised() runs that program through a double fork, so the gate gets a session of
 * its own and this process waits only for the short-lived middle process.
 */
#include "platform/cmio/service/camera_gate_launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/log/log.h"

namespace platform::cmio {

namespace {

const log::Logger& launcherLog() {
    static const log::Logger logger("platform.cmio", "service");
    return logger;
}

constexpr const char* kGateName = "orvik-camera-gate";

std::string executablePath() {
    char path[PATH_MAX];
    // readlink does not add a terminator, so the length it returns builds the string. On failure
    // the path is empty, and the build-tree and beside checks below then find nothing.
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

bool isExecutable(const std::string& path) {
    return !path.empty() && ::access(path.c_str(), X_OK) == 0;
}

std::string onPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t begin = 0;
    // Using <= lets the last entry be read: the text after the final colon, or the whole string
    // when there is no colon. The end > begin check skips empty entries, so "a::b" tries a/name
    // and then b/name.
    while (begin <= folders.size()) {
        const std::size_t end = std::min(folders.find(':', begin), folders.size());
        if (end > begin) {
            std::string candidate = folders.substr(begin, end - begin) + "/" + name;
            if (isExecutable(candidate)) {
                return candidate;
            }
        }
        begin = end + 1;
    }
    return {};
}

}  // namespace

std::string CameraGateLauncher::gateProgram() {
    const char* choice = std::getenv(kEnvironment);
    if (choice != nullptr && *choice != '\0') {
        // "supervised" and "off" both mean there is nothing to run. Any other non-empty value is
        // returned as the path unchanged, without checking that it is executable.
        if (std::strcmp(choice, kSupervised) == 0 || std::strcmp(choice, "off") == 0) {
            return {};
        }
        return choice;
    }
    const std::string self = executablePath();
    const std::string buildDir = ORVIK_BUILD_DIR "/";
    if (self.compare(0, buildDir.size(), buildDir) == 0 &&
        isExecutable(ORVIK_CAMERA_GATE_BUILD_PATH)) {
        return ORVIK_CAMERA_GATE_BUILD_PATH;
    }
    if (const auto slash = self.rfind('/'); slash != std::string::npos) {
        std::string beside = self.substr(0, slash + 1) + kGateName;
        if (isExecutable(beside)) {
            return beside;
        }
    }
    // An installed camera: the internal helpers' folder of the prefix the
    // build was configured for (/usr/libexec/quorvane in the package).
    if (std::string installed = std::string(ORVIK_INSTALLED_HELPER_DIR "/") + kGateName;
        isExecutable(installed)) {
        return installed;
    }
    return onPath(kGateName);
}

void CameraGateLauncher::startUnlessSupervised() {
    const char* choice = std::getenv(kEnvironment);
    if (choice != nullptr && std::strcmp(choice, kSupervised) == 0) {
        return;  // the extension manager runs the gate
    }
    const std::string program = gateProgram();
    if (program.empty()) {
        if (choice == nullptr || std::strcmp(choice, "off") != 0) {
            launcherLog().error(
                "no PipeWire node for this camera: %s is not installed beside it, "
                "in " ORVIK_INSTALLED_HELPER_DIR " or on PATH",
                kGateName);
        }
        return;
    }
    // Everything the child needs, made before fork: after it only
    // async-signal-safe calls.
    const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
    const pid_t child = ::fork();
    if (child < 0) {
        launcherLog().error("cannot start %s: %s", program.c_str(), std::strerror(errno));
    } else if (child == 0) {
        // The middle process: a new session, then the gate as its child, so
        // the gate is nobody's child here and never a zombie of the camera.
        ::setsid();
        // The middle process exits at once and the grandchild carries on below, so the parent's
        // waitpid below returns promptly.
        if (::fork() != 0) {
            ::_exit(0);
        }
        // execv keeps the signal mask and ignored dispositions, so both are reset here. Standard
        // input becomes /dev/null, every descriptor from 3 up is closed, and standard output and
        // error stay the camera's.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        if (devNull >= 0) {
            ::dup2(devNull, STDIN_FILENO);
        }
        ::close_range(3, ~0U, 0);
        ::execv(argv[0], argv);
        ::_exit(127);
    } else {
        int status = 0;
        // Reaps only the middle process and retries when a signal interrupts the wait. The exit
        // status is not examined.
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        launcherLog().info("started %s for the PipeWire nodes", program.c_str());
    }
    if (devNull >= 0) {
        ::close(devNull);
    }
}

}  // namespace platform::cmio
