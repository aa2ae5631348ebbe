#include "platform/sysext/os_system_extension_error.h"

namespace platform::sysext {

foundation::Error makeSystemExtensionError(OSSystemExtensionErrorCode code, std::string description) {
    return foundation::Error{OSSystemExtensionErrorDomain, code, std::move(description)};
}

}  // namespace platform::sysext
