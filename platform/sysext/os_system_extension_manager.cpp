#include "platform/sysext/os_system_extension_manager.h"

#include "platform/sysext/os_system_extension_error.h"

namespace platform::sysext {

OSSystemExtensionManager& OSSystemExtensionManager::sharedManager() {
    static OSSystemExtensionManager manager;
    return manager;
}

void OSSystemExtensionManager::submitRequest(const OSSystemExtensionRequestRef& request) {
    if (!request || !request->queue()) {
        return;
    }
    request->queue()->async([request] {
        if (auto delegate = request->delegate()) {
            delegate->requestDidFailWithError(
                *request, makeSystemExtensionError(OSSystemExtensionErrorManagerUnavailable,
                                                   "The extension manager is not available yet."));
        }
    });
}

}  // namespace platform::sysext
