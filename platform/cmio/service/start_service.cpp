#include "platform/cmio/service/start_service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/cmio/service/provider_service.h"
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
// Each device's unique id is claimed with a lock file in the providers folder,
// held (and released by the kernel) for the life of the process; it records
// who holds it, so a second process can say which one runs.
//
// Returns an empty text when every device is ours, else what is wrong.
std::string claimDevices(const ExtensionProvider& provider, const std::string& socketPath) {
    static std::vector<UniqueFD> claims;  // held until the process ends
    for (const ExtensionDeviceRef& device : provider.devices()) {
        const std::string uniqueID = device->uniqueIdentifier();
        std::string name;
        for (const char c : uniqueID) {
            const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                               (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
            if (plain) {
                name += c;
            } else {
                char escaped[4];
                std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
                name += escaped;
            }
        }
        if (name.size() > 200) {
            name.resize(200);
        }
        const std::string path = wire::providersDirectory() + "/device-" + name + ".lock";
        UniqueFD claim(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!claim) {
            return "cannot open " + path + ": " + std::strerror(errno);
        }
        const int fd = claim.get();
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            char holder[512] = {};
            const ssize_t n = ::pread(fd, holder, sizeof holder - 1, 0);
            claim.reset();
            std::string who = n > 0 ? std::string(holder, static_cast<std::size_t>(n)) : "";
            // Written by another process: keep one line of printable text.
            for (char& c : who) {
                if (c == '\n') {
                    break;
                }
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    c = '?';
                }
            }
            who = who.substr(0, who.find('\n'));
            return "the camera \"" + device->localizedName() + "\" (unique id " + uniqueID +
                   ") is already served by " + (who.empty() ? "another process" : who);
        }
        const std::string self = "process " + std::to_string(::getpid()) + " (" +
                                 foundation::Bundle::mainBundle().bundleIdentifier() + " on " +
                                 socketPath + ")\n";
        if (::ftruncate(fd, 0) != 0 ||
            ::pwrite(fd, self.data(), self.size(), 0) != static_cast<ssize_t>(self.size())) {
            // The claim holds without the note; only the message would be poorer.
        }
        claims.push_back(std::move(claim));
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
    status = ProviderService::start(provider, path, &runningService,
                                    ProviderService::PipeWireNodes::publish);
    if (status != kNoErr) {
        logger.error("cannot publish the provider on %s: %s", path.c_str(), statusText(status));
        return fail(status, "cannot publish on " + path + ": " +
                                (status == status::kPermissionDenied ? "another instance is running"
                                                                     : statusText(status)));
    }
    removeSocketOnTermination(path);
    logger.info("serving on %s", path.c_str());
    return true;
}

}  // namespace platform::cmio
