#include "platform/sysext/os_system_extension_error.h"

namespace platform::sysext {

foundation::Error makeSystemExtensionError(OSSystemExtensionErrorCode code,
                                           std::string description) {
    // A description is a clause that callers build sentences with (the host
    // application appends ". " and a hint): no closing period.
    while (!description.empty() && (description.back() == '.' || description.back() == ' ')) {
        description.pop_back();
    }
    return foundation::Error{OSSystemExtensionErrorDomain, code, std::move(description)};
}

}  // namespace platform::sysext
