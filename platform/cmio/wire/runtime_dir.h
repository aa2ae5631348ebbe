#pragma once

#include <string>
#include <vector>

#include "platform/media/status.h"

namespace platform::cmio::wire {

// The camera service's folder: $CMIO_RUNTIME_DIR, else $XDG_RUNTIME_DIR/cmio,
// else /tmp/cmio-<uid>. Providers listen on <dir>/providers/<bundle id>.sock.
// A camera that the extension manager runs has a room of its own,
// <dir>/providers/rooms/<room>, made and owned by the manager, and
// sees it (bound in its sandbox) as its whole providers folder: its socket
// lies at <room>/<bundle id>.sock, inside as outside (the manager gives it
// CMIO_PROVIDERS_DIR, which names the providers folder outright) (camera_claims.h says how
// clients tell a room's genuine camera from a stand-in).
std::string runtimeDirectory();
std::string providersDirectory();
std::string providerSocketPath(const std::string& bundleIdentifier);
std::string roomsDirectory();
std::string roomDirectory(const std::string& room);
// The room of an extension: 16 hex digits made from its identifier, short
// enough that <room>/<bundle id>.sock fits a socket address (108 bytes).
// The manager refuses to run two extensions whose rooms would be one.
std::string roomName(const std::string& identifier);

// Every provider socket a client may try, in the providers folder and in
// each room; none when the folders are not this user's alone.
std::vector<std::string> listProviderSockets();

// Creates the folders with mode 0700. An existing folder must belong to this
// user (kPermissionDenied otherwise: someone else could swap our sockets); its
// mode is tightened to 0700.
OSStatus ensureProvidersDirectory();

// True when the runtime folder and the providers folder exist, belong to this
// user and no one else may write or enter them: only then are the sockets in
// it this user's providers.
bool providersDirectoryIsTrusted();

}  // namespace platform::cmio::wire
