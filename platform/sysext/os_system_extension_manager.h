#pragma once

#include "platform/sysext/os_system_extension_request.h"

namespace platform::sysext {

// The client side of the per-user extension manager (orvik-sysextd).
//
// submitRequest() returns at once; the outcome reaches the request's delegate
// on the request's queue. The manager process owns all state: installations
// under $XDG_DATA_HOME/orvik/SystemExtensions, approvals and developer mode
// under $XDG_CONFIG_HOME/orvik, the running extensions. It listens on
// <runtime dir>/sysextd.sock, the runtime dir being the camera service's
// ($CMIO_RUNTIME_DIR, else $XDG_RUNTIME_DIR/cmio, else /tmp/cmio-<uid>).
//
// When no manager answers, the library starts one and waits for it (up to a
// few seconds). The program is, first found:
//   1. $ORVIK_SYSEXTD, if set;
//   2. orvik-sysextd as paths::companionProgram() finds it: beside the
//      calling executable, in the bin folder of the installation the calling
//      application bundle belongs to, in the build tree (only for programs
//      run from it), on PATH.
// It inherits the caller's environment (XDG_*, CMIO_RUNTIME_DIR), so a test
// with private folders gets a private manager. If none can be reached, the
// request fails with OSSystemExtensionErrorManagerUnavailable.
//
// A request whose connection to the manager breaks fails with
// OSSystemExtensionErrorManagerUnavailable. An activation that waits for the
// user's approval stays with the manager even then: once approved, it is
// carried out.
//
// Thread rules: callable from any thread. One connection per request; every
// request of the process is served on one private queue (one thread with an
// event loop, alive while requests are); callbacks are posted to the
// request's queue.
class OSSystemExtensionManager {
public:
    static OSSystemExtensionManager& sharedManager();

    void submitRequest(const OSSystemExtensionRequestRef& request);

    OSSystemExtensionManager(const OSSystemExtensionManager&) = delete;
    OSSystemExtensionManager& operator=(const OSSystemExtensionManager&) = delete;

private:
    OSSystemExtensionManager() = default;
};

}  // namespace platform::sysext
