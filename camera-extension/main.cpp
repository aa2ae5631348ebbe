// The camera extension process: publishes the "Quorvane" camera and serves it
// until the process ends.
#include <cstdio>
#include <memory>

#include "camera-extension/provider_source.h"
#include "platform/cmio/service/start_service.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/command_line.h"

namespace {

// The process's one provider source, alive for the life of the process.
std::unique_ptr<ProviderSource> providerSource;

constexpr const char* kUsage =
    "usage: QuorvaneOrvikCamera [--help | --version]\n"
    "Publishes the camera \"Quorvane\" and serves it until SIGTERM or SIGINT.\n"
    "  --help, -h         print this help and exit\n"
    "  --version          print the version and build and exit\n"
    "Environment:\n"
    "  CMIO_RUNTIME_DIR   folder of the camera sockets (default $XDG_RUNTIME_DIR/cmio,\n"
    "                     else /tmp/cmio-<uid>)\n"
    "  ORVIK_LOG          log categories to show at debug level (\"all\", or e.g. \"service\")\n"
    "Exit status: 0 ended by SIGTERM or SIGINT, 1 cannot serve (the camera\n"
    "is already served by another process, or the runtime folder is not\n"
    "usable), 2 bad arguments.\n";

}  // namespace

int main(int argc, char** argv) {
    // The extension takes no options: anything else is a mistake worth saying,
    // since it would otherwise start serving with nothing changed.
    const auto line = platform::foundation::CommandLine::parse({argv + 1, argv + argc}, {});
    if (const auto status = line.finish("QuorvaneOrvikCamera", kUsage)) {
        return *status;
    }
    providerSource = std::make_unique<ProviderSource>(nullptr);
    platform::foundation::Error error;
    if (!platform::cmio::startServiceWithProvider(providerSource->provider(), &error)) {
        std::fprintf(stderr, "camera service: %s\n", error.localizedDescription.c_str());
        return 1;
    }
    platform::dispatch::runMain();
    return 0;
}
