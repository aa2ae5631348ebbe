#include "platform/sysext/os_system_extension_error.h"

namespace platform::sysext {

foundation::Error makeSystemExtensionError(OSSystemExtensionErrorCode code,
                                           std::string description) {
    // A description is a clause that callers build sentences with (the host
    // application appends ". " and a hint): its one closing full stop goes.
    // A path or name that ends in a dot keeps it, and an ellipsis ("...")
    // is not a full stop.
    const std::size_t size = description.size();
    const bool ellipsis = size >= 3 && description.compare(size - 3, 3, "...") == 0;
    if (size >= 1 && description.back() == '.' && !ellipsis) {
        description.pop_back();
    }
    return foundation::Error{OSSystemExtensionErrorDomain, code, std::move(description)};
}

}  // namespace platform::sysext
