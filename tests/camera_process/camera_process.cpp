/*
 * Runs the camera extension binary as a child process for one test, with a private runtime folder
 * exported through CMIO_RUNTIME_DIR so that the client library and every child see only that
 * test's camera. The constructor makes the folder and sets the variable. start spawns the
 * extension with its standard error kept in that folder, and waitForCamera polls the library's
 * device list until the camera's unique id appears. wakeups and waitUntilQuiet read the voluntary
 * context switches of the extension's threads from /proc to tell an idle extension from a busy
 * one. The destructor undoes all of this in order: it kills the extension, removes the folder,
 * lets the library notice, and unsets the variable.
 */
#include "tests/camera_process/camera_process.h"

#include "tools/common/cmio_properties.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace orvik::test {

namespace cmio = platform::cmio;

namespace {

// Creates a fresh folder under $TMPDIR, or under /tmp when that is unset or empty. mkdtemp
// replaces the XXXXXX in `pattern` itself and makes the folder 0700. Returns an empty string on
// failure, which start then reports.
std::string makeRuntimeDirectory() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/orvik-camera-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        return {};
    }
    return pattern;
}

// The client library keeps an IO thread (an epoll fd and an eventfd) for the
// life of the process. Starting it before the first test keeps the fd check
// from counting it against whichever test touches the library first. It looks
// at a folder that does not exist, so it finds no camera of the user's.
class ClientLibraryEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ::setenv("CMIO_RUNTIME_DIR", "/nonexistent/orvik-camera-process", 1);
        // The result is discarded. The read exists only to start the library's IO thread while the
        // variable names a folder that is missing.
        idsProperty(cmio::kCMIOObjectSystemObject, cmio::kCMIOHardwarePropertyDevices);
        ::unsetenv("CMIO_RUNTIME_DIR");
    }
};
// Registering through a namespace-scope initializer runs before main, so the environment is in
// place when gtest starts, and gtest owns the object.
[[maybe_unused]] ::testing::Environment* const clientLibraryEnvironment =
    ::testing::AddGlobalTestEnvironment(new ClientLibraryEnvironment);

}  // namespace

std::optional<std::string> stringProperty(cmio::CMIOObjectID object,
                                          cmio::CMIOObjectPropertySelector selector) {
    return orvik::tools::readString(object, selector);
}

std::optional<std::uint32_t> numberProperty(cmio::CMIOObjectID object,
                                            cmio::CMIOObjectPropertySelector selector) {
    return orvik::tools::readNumber(object, selector);
}

std::vector<cmio::CMIOObjectID> idsProperty(cmio::CMIOObjectID object,
                                            cmio::CMIOObjectPropertySelector selector) {
    return orvik::tools::readIDs(object, selector);
}

// The predicate is tested before the deadline each round, so it runs at least once even with a
// zero timeout, and gets one last look after the final sleep.
bool waitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (predicate()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string CameraProcess::buildPath(const std::string& relative) {
    const char* build = std::getenv("ORVIK_BUILD_DIR");
    // Falls back to the current folder when ORVIK_BUILD_DIR is unset; with it set to /b, the path
    // "x/y" becomes "/b/x/y".
    return std::string(build != nullptr ? build : ".") + "/" + relative;
}

CameraProcess::CameraProcess() : directory_(makeRuntimeDirectory()) {
    // Without a folder the variable is left as it was, and start then fails.
    if (!directory_.empty()) {
        ::setenv("CMIO_RUNTIME_DIR", directory_.c_str(), 1);
    }
}

CameraProcess::~CameraProcess() {
    // The ChildProcess destructor kills and reaps the extension, so the process is gone before its
    // folder and socket are removed.
    extension_.reset();
    if (!directory_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
        // The library lets go of a provider whose socket is gone (the
        // connection, the frame memory it mapped) when it next looks.
        idsProperty(cmio::kCMIOObjectSystemObject, cmio::kCMIOHardwarePropertyDevices);
        ::unsetenv("CMIO_RUNTIME_DIR");
    }
}

bool CameraProcess::start(std::string* error) {
    if (directory_.empty()) {
        *error = "cannot make a runtime folder";
        return false;
    }
    ChildProcess::Options options;
    // The log lives in the runtime folder, so log() and the error text of waitForCamera can read
    // it until the folder is removed.
    options.standardError = scratchPath("extension.log");
    extension_ =
        ChildProcess::spawn({buildPath("camera-extension/QuorvaneOrvikCamera")}, options, error);
    return extension_ != nullptr;
}

std::optional<cmio::CMIODeviceID> CameraProcess::waitForCamera(std::string* error,
                                                               std::chrono::seconds timeout) {
    if (!extension_) {
        *error = "the extension was not started";
        return std::nullopt;
    }
    std::optional<cmio::CMIODeviceID> found;
    bool ended = false;
    // The return value of waitFor is dropped: `found` tells whether the camera appeared, and
    // `ended` tells why it did not.
    waitFor(
        [&] {
            for (const cmio::CMIODeviceID device :
                 idsProperty(cmio::kCMIOObjectSystemObject, cmio::kCMIOHardwarePropertyDevices)) {
                // Matches the device by its unique id rather than taking the first device listed.
                if (stringProperty(device, cmio::kCMIODevicePropertyDeviceUID) == kCameraUniqueID) {
                    found = device;
                    return true;
                }
            }
            // Ends the wait early when the extension exited before publishing its camera.
            ended = extension_->hasEnded();
            return ended;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
    if (!found) {
        *error = ended ? "the extension ended before its camera appeared; its log:\n" + log()
                       : "the camera did not appear in time; the extension's log:\n" + log();
    }
    return found;
}

ExitStatus CameraProcess::kill() {
    return extension_ ? extension_->kill() : ExitStatus{};
}

pid_t CameraProcess::pid() const {
    return extension_ ? extension_->pid() : -1;
}

std::string CameraProcess::log() const {
    return readFile(scratchPath("extension.log"));
}

std::optional<std::uint64_t> CameraProcess::wakeups() const {
    if (!extension_) {
        return std::nullopt;
    }
    // Each thread of the process has a folder under task, and their voluntary_ctxt_switches counts
    // are summed, so threads with 10 and 3 give 13.
    const std::string tasks = "/proc/" + std::to_string(extension_->pid()) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    // This fails once the process has been reaped, or if it never existed.
    if (dir == nullptr) {
        return std::nullopt;
    }
    std::uint64_t total = 0;
    while (dirent* entry = ::readdir(dir)) {
        // Skips the "." and ".." entries.
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::ifstream status(tasks + "/" + entry->d_name + "/status");
        std::string line;
        while (std::getline(status, line)) {
            // rfind at position 0 is a prefix test, and strtoull skips the spaces after the colon.
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
                total += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
            }
        }
    }
    ::closedir(dir);
    return total;
}

bool CameraProcess::waitUntilQuiet(std::chrono::milliseconds window, std::uint64_t allowed,
                                   std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // Each round measures one window. With a window of 300 ms and 2 allowed, a round with 5
        // wake-ups tries again and a round with 1 returns true. The last round may end up to one
        // window after the deadline.
        const auto before = wakeups();
        std::this_thread::sleep_for(window);  // the observation window itself
        const auto after = wakeups();
        // A read that fails, such as after the extension has died, ends the wait as not quiet.
        if (!before || !after) {
            return false;
        }
        if (*after - *before <= allowed) {
            return true;
        }
    }
    return false;
}

}  // namespace orvik::test
