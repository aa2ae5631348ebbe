// The camera extension process: publishes the "Quorvane" camera and serves it
// until the process ends.
#include <memory>

#include "camera-extension/provider_source.h"
#include "platform/cmio/extension_provider.h"
#include "platform/dispatch/queue.h"

namespace {
// The process's one provider source, alive for the life of the process.
std::unique_ptr<ProviderSource> providerSource;
}  // namespace

int main() {
    providerSource = std::make_unique<ProviderSource>(nullptr);
    platform::cmio::ExtensionProvider::startServiceWithProvider(providerSource->provider());
    platform::dispatch::runMain();
    return 0;
}
