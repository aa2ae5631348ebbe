// ExtensionProvider::startServiceWithProvider: publishes the provider on its
// socket in the runtime folder, named after the process's bundle identifier.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/cmio/extension/extension_provider.h"
#include "platform/cmio/service/camera_gate_launcher.h"
#include "platform/cmio/service/provider_service.h"
#include "platform/cmio/wire/camera_claims.h"
#include "platform/cmio/wire/runtime_dir.h"
#include "platform/foundation/bundle.h"
#include "platform/log/log.h"

namespace platform::cmio {

namespace {
// The process's service, alive until the process ends.
std::shared_ptr<ProviderService> runningService;

// The socket's path for the termination handler, which may only make
// async-signal-safe calls.
char socketPathForSignals[4096];

// On SIGTERM, SIGINT or SIGHUP: take the socket away so clients see the camera
// go at once, then end as the signal would have.
void removeSocketAndEnd(int signal) {
    ::unlink(socketPathForSignals);
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

void removeSocketOnTermination(const std::string& path) {
    if (path.size() >= sizeof socketPathForSignals) {
        return;
    }
    std::memcpy(socketPathForSignals, path.c_str(), path.size() + 1);
    struct sigaction action {};
    action.sa_handler = removeSocketAndEnd;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        ::sigaction(signal, &action, nullptr);
    }
}
// One process serves a camera. Sockets are named after the bundle, so two
// copies of one extension (an installed one and one started by hand from
// elsewhere) would both publish the same unique id under different names.
// Each device's unique id is claimed with a lock file in the providers folder
// (camera_claims.h), held (and released by the kernel) for the life of the
// process; it records who holds it, so a second process can say which one
// runs. The name is claimed the same way, but a name taken already is only
// logged: cameras started by hand may share one. In a sandbox's room the
// files cannot be written (the claim holds without the note) and bind only
// the room: the manager takes the claims that count, outside.
//
// Returns an empty text when every device is ours, else what is wrong.
std::string claimDevices(const ExtensionProvider& provider, const std::string& socketPath) {
    static std::vector<int> claims;  // held until the process ends
    const std::string self = "process " + std::to_string(::getpid()) + " (" +
                             foundation::Bundle::mainBundle().bundleIdentifier() + " on " +
                             socketPath + ")\n";
    for (const ExtensionDeviceRef& device : provider.devices()) {
        const std::string uniqueID = device->uniqueIdentifier();
        for (const std::string& file :
             {wire::deviceClaimName(uniqueID), wire::nameClaimName(device->localizedName())}) {
            const bool isName = file.rfind("name-", 0) == 0;
            const std::string path = wire::providersDirectory() + "/" + file;
            int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd < 0 && errno == EACCES) {
                fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
            }
            if (fd < 0) {
                return "cannot open " + path + ": " + std::strerror(errno);
            }
            if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
                ::close(fd);
                const std::string who = wire::claimHolder(path);
                if (isName) {
                    const log::Logger logger("platform.cmio", "service");
                    logger.info("the name \"%s\" is claimed by %s as well",
                                device->localizedName().c_str(),
                                who.empty() ? "another process" : who.c_str());
                    continue;
                }
                return "the camera \"" + device->localizedName() + "\" (unique id " + uniqueID +
                       ") is already served by " + (who.empty() ? "another process" : who);
            }
            if (::ftruncate(fd, 0) != 0 ||
                ::pwrite(fd, self.data(), self.size(), 0) != static_cast<ssize_t>(self.size())) {
                // The claim holds without the note; only the message would be poorer.
            }
            claims.push_back(fd);
        }
    }
    return {};
}
}  // namespace

void ExtensionProvider::startServiceWithProvider(
    const std::shared_ptr<ExtensionProvider>& provider) {
    const log::Logger logger("platform.cmio", "service");
    OSStatus status = wire::ensureProvidersDirectory();
    if (status != kNoErr) {
        logger.error(
            "cannot use the camera service folder %s (%d): it must be a folder of this user",
            wire::providersDirectory().c_str(), static_cast<int>(status));
        std::fprintf(stderr,
                     "camera service: cannot use %s: it must be a folder owned by this user\n",
                     wire::providersDirectory().c_str());
        std::exit(1);
    }
    const std::string path =
        wire::providerSocketPath(foundation::Bundle::mainBundle().bundleIdentifier());
    if (const std::string taken = claimDevices(*provider, path); !taken.empty()) {
        logger.error("not serving: %s", taken.c_str());
        std::fprintf(stderr, "camera service: not starting: %s\n", taken.c_str());
        std::exit(1);
    }
    // A Unix socket's address holds at most 107 bytes: a long runtime
    // folder would otherwise end in a bare "invalid argument".
    if (constexpr std::size_t kMaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;
        path.size() > kMaxSocketPath) {
        logger.error(
            "cannot publish the provider on %s: the path is %zu bytes, a Unix socket "
            "allows %zu; set a shorter CMIO_RUNTIME_DIR or XDG_RUNTIME_DIR",
            path.c_str(), path.size(), kMaxSocketPath);
        std::fprintf(stderr,
                     "camera service: cannot publish on %s: the path is %zu bytes, a Unix "
                     "socket allows %zu; set a shorter CMIO_RUNTIME_DIR or XDG_RUNTIME_DIR\n",
                     path.c_str(), path.size(), kMaxSocketPath);
        std::exit(1);
    }
    status = ProviderService::start(provider, path, &runningService);
    if (status != kNoErr) {
        logger.error("cannot publish the provider on %s: %s", path.c_str(), statusText(status));
        std::fprintf(stderr, "camera service: cannot publish on %s: %s\n", path.c_str(),
                     status == status::kPermissionDenied ? "another instance is running"
                                                         : statusText(status));
        std::exit(1);
    }
    removeSocketOnTermination(path);
    logger.info("serving on %s", path.c_str());
    // Its PipeWire nodes come from the camera gate, a process of its own.
    CameraGateLauncher::startUnlessSupervised();
}

}  // namespace platform::cmio
