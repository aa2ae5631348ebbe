#pragma once

#include <string>

#include "platform/foundation/error.h"
#include "platform/media/unique_fd.h"

namespace platform::sysext {

// A connection to this user's extension manager, starting it when none
// answers (see os_system_extension_manager.h for where the program is found).
// The started manager is detached (its own session; the caller never waits
// for it) and tells through a pipe when it listens, so nothing polls.
//
// Thread rules: callable from any thread; blocks for up to about five
// seconds while a manager starts.
class ManagerConnection {
public:
    // A blocking SOCK_SEQPACKET connection, or an invalid fd with error
    // (OSSystemExtensionErrorManagerUnavailable, or the POSIX error of a
    // failed system call).
    static UniqueFD connect(foundation::Error* error = nullptr);
    // The orvik-sysextd that connect() would start; empty when none is found.
    static std::string managerExecutable();
};

}  // namespace platform::sysext
