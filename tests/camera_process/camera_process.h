#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/cmio/client/hardware.h"
#include "tests/camera_process/child_process.h"

namespace orvik::test {

inline constexpr char kCameraUniqueID[] = "6F3C2B1A-9D84-4E27-B5C1-0A7E3D9F2C40";

// The camera extension as a real process, private to one test: a fresh
// runtime folder that CMIO_RUNTIME_DIR names for this process and every child
// it starts (so tests never see each other's cameras), the extension started
// from the build tree ($ORVIK_BUILD_DIR), its standard error kept in
// <runtime folder>/extension.log. Dropping the object kills the extension,
// removes the folder and unsets CMIO_RUNTIME_DIR.
//
// Thread rules: the test's thread. One at a time per process (it owns the
// environment variable).
class CameraProcess {
public:
    CameraProcess();
    ~CameraProcess();
    CameraProcess(const CameraProcess&) = delete;
    CameraProcess& operator=(const CameraProcess&) = delete;

    // Starts the extension; false with *error when it cannot.
    bool start(std::string* error);
    // Waits until the client library lists the camera (its device id), or
    // until the extension ends or the deadline passes (nullopt, *error set).
    std::optional<platform::cmio::CMIODeviceID> waitForCamera(
        std::string* error, std::chrono::seconds timeout = std::chrono::seconds(30));
    // SIGKILL and reap.
    ExitStatus kill();

    pid_t pid() const;
    const std::string& runtimeDirectory() const { return directory_; }
    // A scratch file path inside the runtime folder (removed with it).
    std::string scratchPath(const std::string& name) const { return directory_ + "/" + name; }
    std::string log() const;

    // How often the extension's threads went to sleep so far (the sum of their
    // voluntary context switches): it grows with every timer tick and every
    // message, so a camera that produces nothing keeps it still.
    std::optional<std::uint64_t> wakeups() const;
    // True once a `window` passes with at most `allowed` wake-ups, trying until
    // `timeout`. A camera that keeps producing frames never gets there.
    bool waitUntilQuiet(std::chrono::milliseconds window, std::uint64_t allowed,
                        std::chrono::milliseconds timeout) const;

    // <ORVIK_BUILD_DIR>/relative.
    static std::string buildPath(const std::string& relative);

private:
    std::string directory_;
    std::unique_ptr<ChildProcess> extension_;
};

// Property reads through the client library; nullopt or empty on failure.
std::optional<std::string> stringProperty(platform::cmio::CMIOObjectID object,
                                          platform::cmio::CMIOObjectPropertySelector selector);
std::optional<std::uint32_t> numberProperty(platform::cmio::CMIOObjectID object,
                                            platform::cmio::CMIOObjectPropertySelector selector);
std::vector<platform::cmio::CMIOObjectID> idsProperty(
    platform::cmio::CMIOObjectID object, platform::cmio::CMIOObjectPropertySelector selector);

// Waits until `predicate` holds, looking again every few milliseconds; false
// at the deadline. For conditions that have no event to wait on, such as a
// file that another process writes.
bool waitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout);

}  // namespace orvik::test
