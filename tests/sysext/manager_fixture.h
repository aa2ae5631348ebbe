#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/sysext/extension_manager_control.h"
#include "platform/sysext/os_system_extension_manager.h"

namespace orvik::test {

inline const std::string kCameraIdentifier = std::string(ORVIK_APP_BUNDLE_ID) + ".camera";

// Private folders for one test: HOME, XDG_DATA_HOME, XDG_CONFIG_HOME,
// XDG_STATE_HOME and CMIO_RUNTIME_DIR point into a fresh temporary folder,
// ORVIK_SYSEXTD at the built manager, restart back-off shortened; DISPLAY
// and WAYLAND_DISPLAY are unset (no approval prompt). The manager that the
// client library starts inherits all of it. Dropping the object stops that
// manager (and so its extensions), kills anything left running from the
// install root, removes the folder and restores the variables.
class ManagerEnvironment {
public:
    ManagerEnvironment();
    ~ManagerEnvironment();
    ManagerEnvironment(const ManagerEnvironment&) = delete;
    ManagerEnvironment& operator=(const ManagerEnvironment&) = delete;

    // Sets (or with nothing, unsets) a variable until the object is dropped;
    // a manager started after this inherits it.
    void setVariable(const std::string& name, const std::optional<std::string>& value);

    const std::string& folder() const { return folder_; }
    std::string installRoot() const { return folder_ + "/data/orvik/SystemExtensions"; }
    std::string runtimeDirectory() const { return folder_ + "/run"; }
    std::string autostartPath() const {
        return folder_ + "/config/autostart/orvik-sysextd.desktop";
    }
    std::string extensionLog(const std::string& identifier) const;

    // The running manager's pid (from its lock file), if one runs.
    std::optional<pid_t> managerPid() const;
    // SIGTERM, wait for it to end (SIGKILL after 10 s).
    void stopManager();

    // Writes an application bundle under the folder, holding the real camera
    // extension with these versions; returns the .app path.
    std::string makeAppBundle(const std::string& name, const std::string& shortVersion,
                              const std::string& build) const;
    // An extension bundle at path whose executable is a copy of `program`.
    void makeExtensionBundle(const std::string& path, const std::string& identifier,
                             const std::string& shortVersion, const std::string& build,
                             const std::string& program) const;
    static std::string extensionBundlePath(const std::string& app);

    // Processes whose executable lies in the install root.
    std::vector<pid_t> extensionProcesses() const;

private:
    std::string folder_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Records a request's callbacks (on its queue) and answers a replacement
// with the host application's rule: same "short (build)" keeps, else replaces.
class RecordingDelegate final : public platform::sysext::OSSystemExtensionRequestDelegate {
public:
    explicit RecordingDelegate(platform::dispatch::QueueRef queue) : queue_(std::move(queue)) {}

    platform::sysext::OSSystemExtensionReplacementAction actionForReplacingExtension(
        const platform::sysext::OSSystemExtensionRequest& request,
        const platform::sysext::OSSystemExtensionProperties& existing,
        const platform::sysext::OSSystemExtensionProperties& replacement) override;
    void requestWaitsForEarlierRequest(
        const platform::sysext::OSSystemExtensionRequest& request,
        const platform::sysext::OSSystemExtensionEarlierRequest& earlier) override;
    void requestNeedsUserApproval(
        const platform::sysext::OSSystemExtensionRequest& request) override;
    void requestDidFinishWithResult(
        const platform::sysext::OSSystemExtensionRequest& request,
        platform::sysext::OSSystemExtensionRequestResult result) override;
    void requestDidFailWithError(const platform::sysext::OSSystemExtensionRequest& request,
                                 const platform::foundation::Error& error) override;

    // Events so far: "replace 1.0 (5) -> 1.0 (6)", "approval", "finished 0",
    // "failed <code>", "behind activation|deactivation approval|answer|work"
    // (waits for an earlier request: what it does).
    std::vector<std::string> events() const;
    bool waitForEvent(const std::string& event,
                      std::chrono::seconds timeout = std::chrono::seconds(60));
    // Waits for finished or failed; false at the deadline.
    bool waitForEnd(std::chrono::seconds timeout = std::chrono::seconds(60));
    std::optional<platform::foundation::Error> error() const;
    // Every callback ran on the request's queue.
    bool allOnQueue() const;

private:
    void record(std::string event);

    platform::dispatch::QueueRef queue_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
    std::optional<platform::foundation::Error> error_;
    bool ended_ = false;
    bool offQueue_ = false;
};

// Submits an activation (of the app, or of an extension bundle when
// `extensionBundle`) or deactivation for identifier and returns its delegate.
std::shared_ptr<RecordingDelegate> submitActivation(
    const std::string& bundle, bool extensionBundle = false,
    const std::string& identifier = kCameraIdentifier);
std::shared_ptr<RecordingDelegate> submitDeactivation(
    const std::string& identifier = kCameraIdentifier);

// Waits until the camera is listed by the camera client library (true) or
// the deadline passes; waitForCameraGone the reverse.
bool waitForCameraListed(std::chrono::seconds timeout = std::chrono::seconds(60));
bool waitForCameraGone(std::chrono::seconds timeout = std::chrono::seconds(60));
bool cameraListed();

// The manager's list entry for identifier (a test failure when the list
// cannot be had), if it lists one.
std::optional<platform::sysext::ExtensionStatus> statusOf(const std::string& identifier);

}  // namespace orvik::test
