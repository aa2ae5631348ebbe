// The camera extension process: publishes the "Quorvane" camera and serves it
// until the process ends.
#include <cstdio>
#include <cstring>
#include <memory>

#include "camera-extension/provider_source.h"
#include "platform/cmio/extension/extension_provider.h"
#include "platform/dispatch/queue.h"

namespace {

// The process's one provider source, alive for the life of the process.
std::unique_ptr<ProviderSource> providerSource;

constexpr const char* kUsage =
    "usage: QuorvaneOrvikCamera [--help]\n"
    "Publishes the camera \"Quorvane\" and serves it until SIGTERM or SIGINT.\n"
    "  --help, -h         print this help and exit\n"
    "Environment:\n"
    "  CMIO_RUNTIME_DIR   folder of the camera sockets (default $XDG_RUNTIME_DIR/cmio,\n"
    "                     else /tmp/cmio-<uid>)\n"
    "  ORVIK_LOG          log categories to show at debug level (\"all\", or e.g. \"service\")\n";

}  // namespace

int main(int argc, char** argv) {
    // The extension takes no options: anything but --help is a mistake worth
    // saying, since it would otherwise start serving with nothing changed.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        std::fprintf(stderr, "QuorvaneOrvikCamera: unknown argument %s\n%s", argv[i], kUsage);
        return 2;
    }
    providerSource = std::make_unique<ProviderSource>(nullptr);
    platform::cmio::ExtensionProvider::startServiceWithProvider(providerSource->provider());
    platform::dispatch::runMain();
    return 0;
}
