#pragma once

#include <string>

#include "platform/media/status.h"

namespace platform::cmio::wire {

// The camera service's folder: $CMIO_RUNTIME_DIR, else $XDG_RUNTIME_DIR/cmio,
// else /tmp/cmio-<uid>. Providers listen on <dir>/providers/<bundle id>.sock.
std::string runtimeDirectory();
std::string providersDirectory();
std::string providerSocketPath(const std::string& bundleIdentifier);

// Creates the folders with mode 0700. An existing folder must belong to this
// user (kPermissionDenied otherwise: someone else could swap our sockets); its
// mode is tightened to 0700.
OSStatus ensureProvidersDirectory();

}  // namespace platform::cmio::wire
