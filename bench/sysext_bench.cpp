// Figures of the extension manager, in a private set of folders:
//   activate -> camera listed (developer mode), SIGKILL of the extension ->
//   camera listed again (with the default restart delay and with none), and
//   the manager's RSS and CPU while idle with the camera running.
// Prints its figures; see bench/README.md.
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/cmio/client/hardware.h"
#include "platform/sysext/extension_manager_control.h"
#include "platform/sysext/os_system_extension_manager.h"
#include "tools/common/cmio_properties.h"

namespace {

namespace fs = std::filesystem;
namespace cmio = platform::cmio;
using namespace platform::sysext;
using Clock = std::chrono::steady_clock;

// Identifier of the camera extension: used to build activation and deactivation requests, and to
// find the extension's entry in the manager's list.
const std::string kIdentifier = std::string(ORVIK_APP_BUNDLE_ID) + ".camera";
// Device UID that listed() compares against; the camera counts as listed only when a device
// reports exactly this string.
constexpr char kCameraUID[] = "6F3C2B1A-9D84-4E27-B5C1-0A7E3D9F2C40";

// Turns the asynchronous request callbacks into a blocking result: either the finish callback or
// the fail callback calls end(), which stores the outcome and wakes wait().
class Waiter final : public OSSystemExtensionRequestDelegate {
public:
    // Always replaces an already installed version, so repeated activations across rounds are not
    // refused.
    OSSystemExtensionReplacementAction actionForReplacingExtension(
        const OSSystemExtensionRequest&, const OSSystemExtensionProperties&,
        const OSSystemExtensionProperties&) override {
        return OSSystemExtensionReplacementActionReplace;
    }
    // Does nothing, so a request that needs approval ends only through the finish or fail
    // callbacks, and wait() keeps blocking until then.
    void requestNeedsUserApproval(const OSSystemExtensionRequest&) override {}
    void requestDidFinishWithResult(const OSSystemExtensionRequest&,
                                    OSSystemExtensionRequestResult r) override {
        // Only a Completed result counts as success; any other result value reports false.
        end(r == OSSystemExtensionRequestResultCompleted);
    }
    void requestDidFailWithError(const OSSystemExtensionRequest&,
                                 const platform::foundation::Error& e) override {
        std::fprintf(stderr, "request failed: %s\n", e.localizedDescription.c_str());
        end(false);
    }
    // The predicate covers spurious wakeups and the case where end() ran before wait() began;
    // there is no timeout, so a request that never calls back blocks forever.
    bool wait() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return done_.has_value(); });
        return *done_;
    }

private:
    // Setting done_ under the same mutex the predicate reads keeps the wakeup from being missed.
    void end(bool ok) {
        std::lock_guard lock(mutex_);
        done_ = ok;
        cv_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<bool> done_;
};

// The shared_ptr keeps the delegate alive while the manager holds it; the calling thread blocks
// until the request ends.
bool run(OSSystemExtensionRequestRef request) {
    auto waiter = std::make_shared<Waiter>();
    request->setDelegate(waiter);
    OSSystemExtensionManager::sharedManager().submitRequest(request);
    return waiter->wait();
}

// Walks the device IDs of the system object and compares each device's UID string with kCameraUID.
bool listed() {
    for (const auto device :
         orvik::tools::readIDs(cmio::kCMIOObjectSystemObject, cmio::kCMIOHardwarePropertyDevices)) {
        if (orvik::tools::readString(device, cmio::kCMIODevicePropertyDeviceUID) == kCameraUID) {
            return true;
        }
    }
    return false;
}

// Looks every millisecond; the figure's resolution.
std::optional<double> msUntil(bool wantListed, Clock::time_point since,
                              std::chrono::seconds timeout = std::chrono::seconds(60)) {
    // Time is measured from `since`, not from this call, so time spent before the first poll
    // counts: if activation took 40 ms and the device shows up 5 ms later, the result is about 45.
    // Returns nullopt after the timeout.
    while (Clock::now() - since < timeout) {
        if (listed() == wantListed) {
            return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
}

// A missing or unreadable file yields an empty string.
std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// atol of empty or non-numeric lock-file text gives 0, which stopManager treats as no manager.
pid_t managerPid(const std::string& runtime) {
    return static_cast<pid_t>(std::atol(readText(runtime + "/sysextd.lock").c_str()));
}

void stopManager(const std::string& runtime) {
    const pid_t pid = managerPid(runtime);
    if (pid <= 0) {
        return;
    }
    // The pidfd is opened before the kill, and it becomes readable once the process exits, so poll
    // waits up to 10 s for that exit. If pidfd_open fails, the function returns right after
    // SIGTERM without waiting.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    ::kill(pid, SIGTERM);
    if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 10000);
        ::close(fd);
    }
}

// Returns 0 when the list call fails or the extension is not in the running state.
long extensionPid() {
    ExtensionManagerState state;
    if (!ExtensionManagerControl::list(&state)) {
        return 0;
    }
    for (const auto& e : state.extensions) {
        if (e.identifier == kIdentifier && e.state == "running") {
            return e.pid;
        }
    }
    return 0;
}

// Takes the vector by value so sorting leaves the caller's data alone. For even n the upper middle
// is shown: with n=4, index 2 is the third smallest value.
void summary(const char* what, std::vector<double> values) {
    if (values.empty()) {
        std::printf("%-52s no samples\n", what);
        return;
    }
    std::sort(values.begin(), values.end());
    std::printf("%-52s median %7.1f ms  min %7.1f  max %7.1f  (n=%zu)\n", what,
                values[values.size() / 2], values.front(), values.back(), values.size());
}

// Ticks of user + system time of a process.
long long cpuTicks(pid_t pid) {
    // The command name in parentheses may contain spaces or ')', so parsing starts after the last
    // ')'; +2 skips ") ". Counting from field 3 (state), utime is field 14 and stime is field 15.
    const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream in(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long long utime = 0;
    long long stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14)
            utime = std::atoll(field.c_str());
        if (i == 15)
            stime = std::atoll(field.c_str());
    }
    return utime + stime;
}

}  // namespace

int main(int argc, char** argv) {
    // Non-numeric arguments give 0 from atoi and are clamped to 1; without arguments, 10 rounds
    // and 10 idle seconds are used.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const int idleSeconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
    // mkdtemp rewrites the XXXXXX in place inside the string's buffer.
    std::string folder = "/tmp/orvik-sysext-bench-XXXXXX";
    if (::mkdtemp(folder.data()) == nullptr) {
        return 1;
    }
    // HOME, the XDG folders and the CMIO runtime folder all point inside the temporary folder, and
    // the manager binary is taken from ORVIK_SYSEXTD.
    fs::create_directories(folder + "/home");
    ::setenv("HOME", (folder + "/home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (folder + "/data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (folder + "/config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (folder + "/state").c_str(), 1);
    ::setenv("CMIO_RUNTIME_DIR", (folder + "/run").c_str(), 1);
    ::setenv("ORVIK_SYSEXTD", ORVIK_BENCH_SYSEXTD, 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    // Same folder as CMIO_RUNTIME_DIR, where managerPid reads sysextd.lock.
    const std::string runtime = folder + "/run";
    const auto queue = platform::dispatch::Queue::create("org.quorvane.bench");
    std::string message;
    platform::foundation::Error error;
    // Developer mode stays on for every measurement below.
    if (!ExtensionManagerControl::setDeveloperMode(true, &message, &error)) {
        std::fprintf(stderr, "%s\n", error.localizedDescription.c_str());
        return 1;
    }
    // Cold start: a control call that finds no manager starts one and waits
    // for it to listen.
    std::vector<double> coldStart;
    // Stopping the manager first makes each list() call pay for starting a new one.
    for (int i = 0; i < rounds; ++i) {
        stopManager(runtime);
        ExtensionManagerState state;
        const auto start = Clock::now();
        if (!ExtensionManagerControl::list(&state, &error)) {
            std::fprintf(stderr, "%s\n", error.localizedDescription.c_str());
            return 1;
        }
        coldStart.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    summary("first call with no manager (starts orvik-sysextd)", coldStart);

    auto activate = [&] {
        auto r = OSSystemExtensionRequest::activationRequestForExtension(kIdentifier, queue);
        r->setApplicationBundlePath(ORVIK_BENCH_APP_BUNDLE);
        return run(r);
    };
    auto deactivate = [&] {
        return run(OSSystemExtensionRequest::deactivationRequestForExtension(kIdentifier, queue));
    };

    std::vector<double> toListed;
    std::vector<double> toFinished;
    // Both figures share one start time, so toListed includes the request time. A camera that
    // never appears within 60 s drops the round from toListed without failing. Deactivating and
    // waiting until unlisted lets each round start from an absent camera.
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        if (!activate())
            return 1;
        toFinished.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (auto ms = msUntil(true, start))
            toListed.push_back(*ms);
        if (!deactivate() || !msUntil(false, Clock::now()))
            return 1;
    }
    summary("activate -> request finished (developer mode)", toFinished);
    summary("activate -> camera listed (developer mode)", toListed);

    // The first pass runs with the manager's default delay; the second sets the variable to 0. The
    // manager is stopped before each pass so that a fresh one serves it.
    for (const char* delay : {"default (1000 ms)", "0"}) {
        stopManager(runtime);
        if (std::string(delay) == "0") {
            ::setenv("ORVIK_SYSEXTD_RESTART_DELAY_MS", "0", 1);
        }
        std::vector<double> relisted;
        for (int i = 0; i < rounds; ++i) {
            if (!activate() || !msUntil(true, Clock::now()))
                return 1;
            // The pid is recorded before the kill so the restarted process can be told apart from
            // the killed one.
            const long pid = extensionPid();
            const auto start = Clock::now();
            ::kill(static_cast<pid_t>(pid), SIGKILL);
            // Listed again by the new process (with no delay the gap may be
            // too short to see the camera missing).
            while (Clock::now() - start < std::chrono::seconds(60)) {
                // Waiting for a different nonzero pid avoids reading the old listing before the
                // kill takes effect.
                const long now = extensionPid();
                if (now != 0 && now != pid) {
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            // Measured from the kill, so the figure covers both the restart and the device
            // reappearing.
            if (auto ms = msUntil(true, start))
                relisted.push_back(*ms);
            if (!deactivate())
                return 1;
        }
        const std::string what =
            std::string("SIGKILL -> camera listed again, restart delay ") + delay;
        summary(what.c_str(), relisted);
    }
    ::unsetenv("ORVIK_SYSEXTD_RESTART_DELAY_MS");
    stopManager(runtime);

    // Idle: the camera installed and running, nobody asking anything.
    if (!activate() || !msUntil(true, Clock::now()))
        return 1;
    // Read after activate, which leaves a manager running and its pid in the lock file.
    const pid_t manager = managerPid(runtime);
    // The tick difference across the sleep is the manager's CPU use while idle.
    const long long before = cpuTicks(manager);
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    const long long after = cpuTicks(manager);
    const std::string status = readText("/proc/" + std::to_string(manager) + "/status");
    // The value after "VmRSS:" runs to the end of the line, so it keeps the leading spaces and the
    // unit.
    const auto rss = status.find("VmRSS:");
    std::printf("manager idle RSS: %s\n",
                rss == std::string::npos
                    ? "?"
                    : status.substr(rss + 6, status.find('\n', rss) - rss - 6).c_str());
    // Percent equals ticks divided by ticks per second and by seconds, times 100: 5 ticks at 100/s
    // over 10 s gives 0.500%.
    std::printf("manager idle CPU: %lld ticks of %ld/s in %d s (%.3f%%)\n", after - before,
                ::sysconf(_SC_CLK_TCK), idleSeconds,
                100.0 * static_cast<double>(after - before) /
                    static_cast<double>(::sysconf(_SC_CLK_TCK)) / idleSeconds);
    // The result is ignored; teardown runs regardless.
    deactivate();
    stopManager(runtime);
    // Removes the whole private folder tree, including the files the manager wrote there.
    fs::remove_all(folder);
    return 0;
}
