// ExtensionProvider::startServiceWithProvider: publishes the provider on its
// socket in the runtime folder, named after the process's bundle identifier.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/cmio/extension/extension_provider.h"
#include "platform/cmio/service/provider_service.h"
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
    status = ProviderService::start(provider, path, &runningService, /*publishDesktopNodes=*/true);
    if (status != kNoErr) {
        logger.error("cannot publish the provider on %s: %s", path.c_str(), statusText(status));
        std::fprintf(stderr, "camera service: cannot publish on %s: %s\n", path.c_str(),
                     status == status::kPermissionDenied ? "another instance is running"
                                                         : statusText(status));
        std::exit(1);
    }
    removeSocketOnTermination(path);
    logger.info("serving on %s", path.c_str());
}

}  // namespace platform::cmio
