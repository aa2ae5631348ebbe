#pragma once

#include <memory>

#include "platform/cmio/extension/extension_provider.h"
#include "platform/foundation/error.h"

namespace platform::cmio {

// Publishes the provider to capture clients and feeders: starts the camera
// service for it in the background, on the socket named after the process's
// bundle identifier in the runtime folder, and returns. The service runs
// until the process ends. False with error (its description says what is
// wrong, for people) when it cannot serve: the runtime folder is not this
// user's, another process serves one of its cameras, or the socket cannot be
// made. The failure is logged too (category "service"); an extension that
// nobody can reach should end.
bool startServiceWithProvider(const ExtensionProviderRef& provider, foundation::Error* error);

}  // namespace platform::cmio
