/*
 * Test support for the extension manager. ManagerEnvironment gives each test a private temporary
 * folder, points HOME, the XDG folders, the runtime directory and the manager's settings at it,
 * and on destruction stops the manager, kills processes running from the install root, deletes the
 * folder and restores each saved variable. RecordingDelegate turns every request callback into a
 * text event under one mutex and lets a test wait for a given event or for the request's end.
 * submitActivation and submitDeactivation build requests wired to such a delegate, and the camera
 * helpers poll the device list.
 */
#include "tests/sysext/manager_fixture.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/sysext/extension_manager_control.h"
#include "tests/camera_process/camera_process.h"

namespace orvik::test {

namespace fs = std::filesystem;
using namespace platform::sysext;
namespace cmio = platform::cmio;

namespace {

// Saves the variable's old value, or nullopt when it was unset, before changing it; an empty value
// unsets the variable. Calling it twice for one name saves two entries, which reverse restoration
// undoes in order.
void saveAndSet(std::vector<std::pair<std::string, std::optional<std::string>>>* saved,
                const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved->emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

void writeText(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    // Parent folders are created first because ofstream does not create them. A failed write is
    // not reported.
    std::ofstream(path) << text;
}

bool waitForExit(pid_t pid, std::chrono::milliseconds timeout) {
    // A pidfd becomes readable when the process exits, which lets this wait on processes that are
    // not children of the test. ESRCH means the process is already gone, which counts as exited.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
        return errno == ESRCH;
    }
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
    ::close(fd);
    // A positive return means the process exited; 0 means the timeout passed first.
    return rc > 0;
}

}  // namespace

ManagerEnvironment::ManagerEnvironment() {
    // TMPDIR is used only when it is set and not empty; otherwise /tmp is used.
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/orvik-sysext-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) {
        folder_ = pattern;
    }
    fs::create_directories(folder_ + "/home");
    saveAndSet(&saved_, "HOME", folder_ + "/home");
    saveAndSet(&saved_, "XDG_DATA_HOME", folder_ + "/data");
    saveAndSet(&saved_, "XDG_CONFIG_HOME", folder_ + "/config");
    saveAndSet(&saved_, "XDG_STATE_HOME", folder_ + "/state");
    saveAndSet(&saved_, "CMIO_RUNTIME_DIR", folder_ + "/run");
    saveAndSet(&saved_, "ORVIK_SYSEXTD", CameraProcess::buildPath("platform/sysext/orvik-sysextd"));
    // Short restart delays, 50 ms rising to at most 400 ms, keep the waits in tests brief.
    saveAndSet(&saved_, "ORVIK_SYSEXTD_RESTART_DELAY_MS", std::string("50"));
    saveAndSet(&saved_, "ORVIK_SYSEXTD_RESTART_DELAY_MAX_MS", std::string("400"));
    // These are removed so that settings from the caller's shell, including any display, do not
    // reach the manager started by the test.
    saveAndSet(&saved_, "ORVIK_SYSEXTD_STOP_AT", std::nullopt);
    saveAndSet(&saved_, "ORVIK_APPROVAL_PROMPT", std::nullopt);
    saveAndSet(&saved_, "DISPLAY", std::nullopt);
    saveAndSet(&saved_, "WAYLAND_DISPLAY", std::nullopt);
}

ManagerEnvironment::~ManagerEnvironment() {
    // The manager is stopped before extension processes are killed, and all of them are gone
    // before the folder holding their executables and state is removed.
    stopManager();
    for (const pid_t pid : extensionProcesses()) {
        ::kill(pid, SIGKILL);
        waitForExit(pid, std::chrono::seconds(10));
    }
    std::error_code ec;
    fs::remove_all(folder_, ec);
    // Restored newest first, so a name saved more than once ends with the value it had before the
    // first save.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second) {
            ::setenv(it->first.c_str(), it->second->c_str(), 1);
        } else {
            ::unsetenv(it->first.c_str());
        }
    }
}

void ManagerEnvironment::setVariable(const std::string& name,
                                     const std::optional<std::string>& value) {
    saveAndSet(&saved_, name, value);
}

std::string ManagerEnvironment::extensionLog(const std::string& identifier) const {
    return readFile(folder_ + "/state/orvik/sysext/" + identifier + ".log");
}

std::optional<pid_t> ManagerEnvironment::managerPid() const {
    // An empty or unreadable lock file parses to 0 and yields nullopt. kill with signal 0 only
    // tests that the pid exists.
    const std::string text = readFile(runtimeDirectory() + "/sysextd.lock");
    const long pid = std::strtol(text.c_str(), nullptr, 10);
    if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) != 0) {
        return std::nullopt;
    }
    // The lock file keeps the pid of a manager that died: make sure it is one.
    std::error_code ec;
    // The executable check rejects a pid that has been reused by another program. A process whose
    // link cannot be read also yields nullopt.
    const std::string exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
    if (ec || exe.find("orvik-sysextd") == std::string::npos) {
        return std::nullopt;
    }
    return static_cast<pid_t>(pid);
}

void ManagerEnvironment::stopManager() {
    const auto pid = managerPid();
    if (!pid) {
        return;
    }
    ::kill(*pid, SIGCONT);
    ::kill(*pid, SIGTERM);
    if (!waitForExit(*pid, std::chrono::seconds(10))) {
        ::kill(*pid, SIGKILL);
        waitForExit(*pid, std::chrono::seconds(10));
    }
}

std::string ManagerEnvironment::extensionBundlePath(const std::string& app) {
    return app + "/Contents/Library/SystemExtensions/QuorvaneOrvikCamera.systemextension";
}

std::string ManagerEnvironment::makeAppBundle(const std::string& name,
                                              const std::string& shortVersion,
                                              const std::string& build) const {
    // The app's Info.json names only its identifier and executable. The extension inside it runs
    // the camera extension program built with the tests.
    const std::string app = folder_ + "/apps/" + name + ".app";
    writeText(app + "/Contents/Info.json", "{\"CFBundleIdentifier\": \"" ORVIK_APP_BUNDLE_ID
                                           "\", \"CFBundleExecutable\": \"QuorvaneCameraOrvik\"}");
    makeExtensionBundle(extensionBundlePath(app), kCameraIdentifier, shortVersion, build,
                        CameraProcess::buildPath("camera-extension/QuorvaneOrvikCamera"));
    return app;
}

void ManagerEnvironment::makeExtensionBundle(const std::string& path, const std::string& identifier,
                                             const std::string& shortVersion,
                                             const std::string& build,
                                             const std::string& program) const {
    // The executable's name comes from the program's file name, so CFBundleExecutable matches the
    // copied file.
    const std::string executable = fs::path(program).filename().string();
    writeText(path + "/Contents/Info.json",
              "{\"CFBundleIdentifier\": \"" + identifier + "\", \"CFBundleExecutable\": \"" +
                  executable + "\", \"CFBundleShortVersionString\": \"" + shortVersion +
                  "\", \"CFBundleVersion\": \"" + build + "\"}");
    fs::create_directories(path + "/Contents/MacOS");
    // Overwriting lets one path be rebuilt with another version or build.
    fs::copy_file(program, path + "/Contents/MacOS/" + executable,
                  fs::copy_options::overwrite_existing);
}

std::vector<pid_t> ManagerEnvironment::extensionProcesses() const {
    std::vector<pid_t> pids;
    const std::string root = installRoot() + "/";
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        return pids;
    }
    // Entries such as "self" parse to 0 and are skipped. The trailing "/" in root makes the prefix
    // test skip a sibling folder whose name merely begins the same way.
    while (const dirent* entry = ::readdir(proc)) {
        const long pid = std::strtol(entry->d_name, nullptr, 10);
        if (pid <= 0) {
            continue;
        }
        std::error_code ec;
        const std::string exe =
            fs::read_symlink("/proc/" + std::string(entry->d_name) + "/exe", ec).string();
        if (!ec && exe.rfind(root, 0) == 0) {
            // A zombie (killed, not yet reaped) serves nothing.
            const std::string stat = readFile("/proc/" + std::string(entry->d_name) + "/stat");
            // The state letter follows the ") " that closes the process name. rfind finds the last
            // ')', since the name itself may contain one.
            const auto paren = stat.rfind(')');
            if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z') {
                continue;
            }
            pids.push_back(static_cast<pid_t>(pid));
        }
    }
    ::closedir(proc);
    return pids;
}

// ---- RecordingDelegate -----------------------------------------------------

OSSystemExtensionReplacementAction RecordingDelegate::actionForReplacingExtension(
    const OSSystemExtensionRequest&, const OSSystemExtensionProperties& existing,
    const OSSystemExtensionProperties& replacement) {
    // Versions compare as "short (build)" text. For example "1.0 (1)" against "1.0 (2)" records
    // "replace 1.0 (1) -> 1.0 (2)" and answers replace; equal texts answer cancel.
    const std::string a = existing.bundleShortVersion + " (" + existing.bundleVersion + ")";
    const std::string b = replacement.bundleShortVersion + " (" + replacement.bundleVersion + ")";
    record("replace " + a + " -> " + b);
    return a == b ? OSSystemExtensionReplacementActionCancel
                  : OSSystemExtensionReplacementActionReplace;
}

void RecordingDelegate::requestWaitsForEarlierRequest(const OSSystemExtensionRequest&,
                                                      const OSSystemExtensionEarlierRequest& e) {
    using Stage = OSSystemExtensionEarlierRequest::Stage;
    // Records, for example, "behind activation approval". Any stage other than the two named is
    // recorded as "work".
    record(std::string("behind ") +
           (e.kind == OSSystemExtensionEarlierRequest::Kind::activation ? "activation "
                                                                        : "deactivation ") +
           (e.stage == Stage::awaitingApproval            ? "approval"
            : e.stage == Stage::awaitingReplacementAnswer ? "answer"
                                                          : "work"));
}

void RecordingDelegate::requestNeedsUserApproval(const OSSystemExtensionRequest&) {
    record("approval");
}

void RecordingDelegate::requestDidFinishWithResult(const OSSystemExtensionRequest&,
                                                   OSSystemExtensionRequestResult result) {
    // The result is recorded as its numeric value, for example "finished 0".
    record("finished " + std::to_string(static_cast<long>(result)));
}

void RecordingDelegate::requestDidFailWithError(const OSSystemExtensionRequest&,
                                                const platform::foundation::Error& error) {
    {
        // The inner block releases the mutex before record takes it again; std::mutex is not
        // recursive.
        std::lock_guard lock(mutex_);
        error_ = error;
    }
    record("failed " + std::to_string(error.code));
}

void RecordingDelegate::record(std::string event) {
    std::lock_guard lock(mutex_);
    // Any callback that arrives off the request's queue is remembered and later reported by
    // allOnQueue.
    if (!queue_->isCurrent()) {
        offQueue_ = true;
    }
    // Events starting with "finished" or "failed" mark the end that waitForEnd looks for.
    if (event.rfind("finished", 0) == 0 || event.rfind("failed", 0) == 0) {
        ended_ = true;
    }
    events_.push_back(std::move(event));
    // Wakes every waiter, so each can check its own event again.
    changed_.notify_all();
}

std::vector<std::string> RecordingDelegate::events() const {
    std::lock_guard lock(mutex_);
    // Returns a copy taken under the lock, so callers never see the list change while they read
    // it.
    return events_;
}

bool RecordingDelegate::waitForEvent(const std::string& event, std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate is checked before the first wait, so an event recorded earlier matches at
    // once. On timeout, wait_for returns the predicate's last value.
    return changed_.wait_for(lock, timeout, [&] {
        return std::find(events_.begin(), events_.end(), event) != events_.end();
    });
}

bool RecordingDelegate::waitForEnd(std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return ended_; });
}

std::optional<platform::foundation::Error> RecordingDelegate::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

bool RecordingDelegate::allOnQueue() const {
    std::lock_guard lock(mutex_);
    return !offQueue_;
}

std::shared_ptr<RecordingDelegate> submitActivation(const std::string& bundle, bool extensionBundle,
                                                    const std::string& identifier) {
    // Each request gets its own queue, shared with its delegate, so allOnQueue can tell whether
    // callbacks came on the queue the request was given.
    auto queue = platform::dispatch::Queue::create("org.quorvane.test.requests");
    auto delegate = std::make_shared<RecordingDelegate>(queue);
    auto request = OSSystemExtensionRequest::activationRequestForExtension(identifier, queue);
    // extensionBundle chooses whether the path names the extension bundle itself or the app that
    // contains it.
    if (extensionBundle) {
        request->setExtensionBundlePath(bundle);
    } else {
        request->setApplicationBundlePath(bundle);
    }
    request->setDelegate(delegate);
    OSSystemExtensionManager::sharedManager().submitRequest(request);
    // Only the delegate is returned; the test follows the request through its recorded events.
    return delegate;
}

std::shared_ptr<RecordingDelegate> submitDeactivation(const std::string& identifier) {
    auto queue = platform::dispatch::Queue::create("org.quorvane.test.requests");
    auto delegate = std::make_shared<RecordingDelegate>(queue);
    auto request = OSSystemExtensionRequest::deactivationRequestForExtension(identifier, queue);
    request->setDelegate(delegate);
    OSSystemExtensionManager::sharedManager().submitRequest(request);
    return delegate;
}

bool cameraListed() {
    // Reads the system's device list on every call and compares each device's UID with the
    // camera's.
    for (const cmio::CMIODeviceID device :
         idsProperty(cmio::kCMIOObjectSystemObject, cmio::kCMIOHardwarePropertyDevices)) {
        if (stringProperty(device, cmio::kCMIODevicePropertyDeviceUID) == kCameraUniqueID) {
            return true;
        }
    }
    return false;
}

bool waitForCameraListed(std::chrono::seconds timeout) {
    // Polls until the camera appears or the timeout passes.
    return waitFor([] { return cameraListed(); }, timeout);
}

bool waitForCameraGone(std::chrono::seconds timeout) {
    // Polls until the camera is no longer listed or the timeout passes.
    return waitFor([] { return !cameraListed(); }, timeout);
}

std::optional<platform::sysext::ExtensionStatus> statusOf(const std::string& identifier) {
    platform::sysext::ExtensionManagerState state;
    platform::foundation::Error error;
    if (!platform::sysext::ExtensionManagerControl::list(&state, &error)) {
        // A failed list is reported as a non-fatal test failure and returns nullopt, just as an
        // identifier that is not listed does.
        ADD_FAILURE() << error.localizedDescription;
        return std::nullopt;
    }
    // The first entry with a matching identifier is returned.
    for (const auto& e : state.extensions) {
        if (e.identifier == identifier) {
            return e;
        }
    }
    return std::nullopt;
}

}  // namespace orvik::test
