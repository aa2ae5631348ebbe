#include "platform/cmio/service/start_service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/cmio/service/camera_gate_launcher.h"
#include "platform/cmio/service/provider_service.h"
#include "platform/cmio/wire/camera_claims.h"
#include "platform/cmio/wire/runtime_dir.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/unique_fd.h"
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
    static std::vector<UniqueFD> claims;  // held until the process ends
    const std::string self = "process " + std::to_string(::getpid()) + " (" +
                             foundation::Bundle::mainBundle().bundleIdentifier() + " on " +
                             socketPath + ")\n";
    for (const ExtensionDeviceRef& device : provider.devices()) {
        const std::string uniqueID = device->uniqueIdentifier();
        for (const std::string& file :
             {wire::deviceClaimName(uniqueID), wire::nameClaimName(device->localizedName())}) {
            const bool isName = file.rfind("name-", 0) == 0;
            const std::string path = wire::providersDirectory() + "/" + file;
            UniqueFD claim(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
            if (!claim && errno == EACCES) {
                claim.reset(
                    ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
            }
            if (!claim) {
                return "cannot open " + path + ": " + std::strerror(errno);
            }
            const int fd = claim.get();
            if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
                claim.reset();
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
            claims.push_back(std::move(claim));
        }
    }
    return {};
}
}  // namespace

bool startServiceWithProvider(const ExtensionProviderRef& provider, foundation::Error* error) {
    const log::Logger logger("platform.cmio", "service");
    auto fail = [error](OSStatus code, std::string text) {
        if (error != nullptr) {
            *error = foundation::Error{"CMIOExtensionErrorDomain", code, std::move(text)};
        }
        return false;
    };
    OSStatus status = wire::ensureProvidersDirectory();
    if (status != kNoErr) {
        logger.error(
            "cannot use the camera service folder %s (%d): it must be a folder of this user",
            wire::providersDirectory().c_str(), static_cast<int>(status));
        return fail(status, "cannot use " + wire::providersDirectory() +
                                ": it must be a folder owned by this user");
    }
    const std::string path =
        wire::providerSocketPath(foundation::Bundle::mainBundle().bundleIdentifier());
    if (const std::string taken = claimDevices(*provider, path); !taken.empty()) {
        logger.error("not serving: %s", taken.c_str());
        return fail(status::kPermissionDenied, "not starting: " + taken);
    }
    // A Unix socket's address holds at most 107 bytes: a long runtime
    // folder would otherwise end in a bare "invalid argument".
    if (constexpr std::size_t kMaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;
        path.size() > kMaxSocketPath) {
        logger.error(
            "cannot publish the provider on %s: the path is %zu bytes, a Unix socket "
            "allows %zu; set a shorter CMIO_RUNTIME_DIR or XDG_RUNTIME_DIR",
            path.c_str(), path.size(), kMaxSocketPath);
        return fail(status::kInvalidArgument,
                    "cannot publish on " + path + ": the path is " + std::to_string(path.size()) +
                        " bytes, a Unix socket allows " + std::to_string(kMaxSocketPath) +
                        "; set a shorter CMIO_RUNTIME_DIR or XDG_RUNTIME_DIR");
    }
    status = ProviderService::start(provider, path, &runningService);
    if (status != kNoErr) {
        logger.error("cannot publish the provider on %s: %s", path.c_str(), statusText(status));
        return fail(status, "cannot publish on " + path + ": " +
                                (status == status::kPermissionDenied ? "another instance is running"
                                                                     : statusText(status)));
    }
    removeSocketOnTermination(path);
    logger.info("serving on %s", path.c_str());
    // Its PipeWire nodes come from the camera gate, a process of its own.
    CameraGateLauncher::startUnlessSupervised();
    return true;
}

}  // namespace platform::cmio
