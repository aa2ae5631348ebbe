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

// True when the runtime folder and the providers folder exist, belong to this
// user and no one else may write or enter them: only then are the sockets in
// it this user's providers.
bool providersDirectoryIsTrusted();

}  // namespace platform::cmio::wire
