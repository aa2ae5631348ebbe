/*
 * Runs the gate on one event loop. run() makes the providers watch, takes the per-user lock and
 * opens a signalfd, then hands control to the loop, where signals, folder changes and timers drive
 * all further work. Each change calls refresh, which reconciles cameras_ with the current device
 * list and then arms or cancels the linger timer, and it restarts a series of delayed re-reads.
 * The loop stops on a signal, on removal of the folder, or when the linger timeout finds no
 * camera, and run() then drops every camera before it returns.
 */
#include "platform/camera-gate/camera_gate.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/cmio/wire/runtime_dir.h"
#include "platform/log/log.h"

namespace platform::gate {

namespace {

const log::Logger& gateLog() {
    static const log::Logger logger("platform.gate", "gate");
    return logger;
}

// Looks after a change: a socket is bound a moment before its camera
// listens, and a refused connection brings no further notice.
constexpr std::chrono::milliseconds kFirstLook{100};
// The five looks come at 100, 300, 700, 1500 and 3100 ms after a change, each delay double the
// last.
constexpr std::size_t kLooksAfterChange = 5;  // 0.1 s, then doubling: until ~3 s

std::vector<cmio::CMIODeviceID> currentDevices() {
    const cmio::CMIOObjectPropertyAddress address{cmio::kCMIOHardwarePropertyDevices,
                                                  cmio::kCMIOObjectPropertyScopeGlobal,
                                                  cmio::kCMIOObjectPropertyElementMain};
    // Reading the size looks at the providers folder and connects to new
    // cameras; the list itself is read a second time, as every client does.
    std::uint32_t size = 0;
    if (cmio::CMIOObjectGetPropertyDataSize(cmio::kCMIOObjectSystemObject, &address, 0, nullptr,
                                            &size) != kNoErr) {
        // An empty list makes refresh drop every published camera.
        return {};
    }
    // The 8 spare slots leave room for devices that appear between the two reads; used then trims
    // the vector to what was written.
    std::vector<cmio::CMIODeviceID> devices(size / sizeof(cmio::CMIODeviceID) + 8);
    std::uint32_t used = 0;
    if (cmio::CMIOObjectGetPropertyData(
            cmio::kCMIOObjectSystemObject, &address, 0, nullptr,
            static_cast<std::uint32_t>(devices.size() * sizeof(cmio::CMIODeviceID)), &used,
            devices.data()) != kNoErr) {
        return {};
    }
    devices.resize(used / sizeof(cmio::CMIODeviceID));
    return devices;
}

bool isAlive(cmio::CMIODeviceID device) {
    const cmio::CMIOObjectPropertyAddress address{cmio::kCMIODevicePropertyDeviceIsAlive,
                                                  cmio::kCMIOObjectPropertyScopeGlobal,
                                                  cmio::kCMIOObjectPropertyElementMain};
    std::uint32_t alive = 0;
    std::uint32_t used = 0;
    // Only a successful read of a nonzero value counts as alive, so a device that does not answer
    // is treated as gone.
    return cmio::CMIOObjectGetPropertyData(device, &address, 0, nullptr, sizeof alive, &used,
                                           &alive) == kNoErr &&
           alive != 0;
}

}  // namespace

std::string CameraGate::lockPath() {
    return cmio::wire::runtimeDirectory() + "/camera-gate.lock";
}

// Cameras and their nodes go before any other member is destroyed.
CameraGate::~CameraGate() {
    cameras_.clear();
}

CameraGate::LockResult CameraGate::takeLock() {
    const std::string path = lockPath();
    // O_NOFOLLOW refuses a symbolic link at the lock path, and mode 0600 keeps the file to this
    // user.
    UniqueFD lock(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) {
        gateLog().error("cannot open %s: %s", path.c_str(), std::strerror(errno));
        return LockResult::failed;
    }
    // The lock is non-blocking: a second gate fails at once instead of waiting. The lock holds as
    // long as lock_ keeps the descriptor open.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        return LockResult::heldByAnother;
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    // The pid is only informational; failing to write it keeps the lock.
    if (::ftruncate(lock.get(), 0) != 0 || ::pwrite(lock.get(), pid.data(), pid.size(), 0) < 0) {
        gateLog().debug("cannot note the pid in %s", path.c_str());
    }
    lock_ = std::move(lock);
    return LockResult::taken;
}

int CameraGate::run() {
    OSStatus status = kNoErr;
    watch_ = cmio::ProvidersWatch::create(&status);
    if (!watch_) {
        gateLog().error("cannot watch the camera service folder %s: %s",
                        cmio::wire::providersDirectory().c_str(), statusText(status));
        return 1;
    }
    // The lock is taken only after the watch exists, so a gate that cannot watch never holds it.
    switch (takeLock()) {
        case LockResult::taken:
            break;
        case LockResult::heldByAnother:
            gateLog().info("a camera gate runs already for %s",
                           cmio::wire::runtimeDirectory().c_str());
            return 0;
        case LockResult::failed:
            return 1;
    }
    // The signals are blocked so they arrive only through the signalfd that the loop reads.
    // SIGPIPE is ignored so a write to a closed socket fails instead of ending the process.
    sigset_t mask;
    sigemptyset(&mask);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) {
        sigaddset(&mask, s);
    }
    ::sigprocmask(SIG_BLOCK, &mask, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    signals_ = UniqueFD(::signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC));
    loop_ = dispatch::EventLoop::create(dispatch::TimerSlack::ignored);
    // A watch id of 0 means the watch was not added.
    if (!signals_ || !loop_ ||
        loop_->watch(signals_.get(), EPOLLIN, dispatch::WatchMode::persistent,
                     [this](std::uint32_t) { readSignals(); }) == 0 ||
        loop_->watch(watch_->fd(), EPOLLIN, dispatch::WatchMode::persistent,
                     [this](std::uint32_t) { changed(); }) == 0) {
        gateLog().error("cannot set up the event loop: %s", std::strerror(errno));
        return 1;
    }
    gateLog().info("camera gate for %s", cmio::wire::runtimeDirectory().c_str());
    // The first refresh is posted so that it runs inside the loop, where the timers it schedules
    // can fire.
    loop_->post([this] {
        refresh();
        scheduleLookAgain();
    });
    loop_->run();
    // Nodes go before run returns, not only when the gate is destroyed.
    cameras_.clear();
    return 0;
}

void CameraGate::readSignals() {
    signalfd_siginfo info{};
    // The descriptor is non-blocking, so this drains every pending signal and stops when none are
    // left. Asking the loop to stop more than once does no harm.
    while (::read(signals_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        gateLog().info("ending on signal %u", info.ssi_signo);
        loop_->requestStop();
    }
}

void CameraGate::changed() {
    switch (watch_->readChanges()) {
        case cmio::ProvidersWatch::Change::none:
            return;
        case cmio::ProvidersWatch::Change::folderGone:
            gateLog().info("the camera service folder was removed: ending");
            loop_->requestStop();
            return;
        case cmio::ProvidersWatch::Change::changed:
            refresh();
            scheduleLookAgain();
            return;
    }
}

void CameraGate::scheduleLookAgain() {
    looksLeft_ = kLooksAfterChange;
    lookDelay_ = kFirstLook;
    // A pending look is cancelled, so a new change restarts the series at 100 ms instead of
    // running two series at once.
    if (lookAgain_ != 0) {
        loop_->cancelTimeout(lookAgain_);
    }
    lookAgain_ = loop_->runAfter(lookDelay_, [this] { lookAgain(); });
}

void CameraGate::lookAgain() {
    // The id is cleared first because this timeout has fired; a later scheduleLookAgain must not
    // cancel it.
    lookAgain_ = 0;
    refresh();
    if (--looksLeft_ > 0) {
        lookDelay_ *= 2;
        lookAgain_ = loop_->runAfter(lookDelay_, [this] { lookAgain(); });
    }
}

void CameraGate::refresh() {
    const std::vector<cmio::CMIODeviceID> devices = currentDevices();
    // Cameras that went: their nodes go now.
    for (auto it = cameras_.begin(); it != cameras_.end();) {
        // A device that is still listed but not alive goes as well.
        if (std::find(devices.begin(), devices.end(), it->first) == devices.end() ||
            !isAlive(it->first)) {
            gateLog().info("camera %s went: its nodes go", it->second->name().c_str());
            it = cameras_.erase(it);
        } else {
            ++it;
        }
    }
    // A passed-over device is forgotten once it leaves the list, so the same id is tried again if
    // it returns.
    for (auto it = passedOver_.begin(); it != passedOver_.end();) {
        it = std::find(devices.begin(), devices.end(), it->first) == devices.end()
                 ? passedOver_.erase(it)
                 : std::next(it);
    }
    for (const cmio::CMIODeviceID device : devices) {
        if (cameras_.count(device) != 0 || passedOver_.count(device) != 0) {
            continue;
        }
        // The names are gathered again for each device, so they include cameras opened earlier in
        // this same loop. This lets open refuse node names that clash with another camera's.
        std::vector<std::string> taken;
        for (const auto& [id, camera] : cameras_) {
            taken.insert(taken.end(), camera->nodeNames().begin(), camera->nodeNames().end());
        }
        if (auto camera = GateCamera::open(device, taken)) {
            cameras_[device] = std::move(camera);
        } else {
            // A device that cannot be opened is not tried again while it stays listed.
            passedOver_[device] = true;
        }
    }
    updateLinger();
}

void CameraGate::updateLinger() {
    // Any camera cancels a pending linger.
    if (!cameras_.empty()) {
        if (lingerTimeout_ != 0) {
            loop_->cancelTimeout(lingerTimeout_);
            lingerTimeout_ = 0;
        }
        return;
    }
    // Only one linger timer runs, and later refreshes with still no camera do not restart it. The
    // linger therefore counts from the first refresh that found none.
    if (lingerTimeout_ == 0) {
        lingerTimeout_ = loop_->runAfter(options_.linger, [this] {
            lingerTimeout_ = 0;
            // Checked again when it fires, since a camera may have come in the meantime.
            if (cameras_.empty()) {
                gateLog().info("no camera for %lld ms: ending",
                               static_cast<long long>(options_.linger.count()));
                loop_->requestStop();
            }
        });
    }
}

}  // namespace platform::gate
