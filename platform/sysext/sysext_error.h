#pragma once

#include <cstring>
#include <string>
#include <utility>

#include "platform/foundation/error.h"
#include "platform/foundation/small_file.h"

namespace platform::sysext {

// How the manager's parts and the client library's helpers report a
// failure, as the whole platform does: a nullable foundation::Error*
// out-parameter, set only when the call fails and the caller passed one. A
// failed system call gives foundation::kPosixErrorDomain with its errno
// value; the other failures OSSystemExtensionErrorDomain with the code that
// fits. The description is the text people read.

// Sets *error when there is one; returns false, for `return fail(...)`.
inline bool fail(foundation::Error* error, foundation::Error failure) {
    if (error != nullptr) {
        *error = std::move(failure);
    }
    return false;
}

// "<what> <path>: <strerror(code)>" in the POSIX domain.
inline foundation::Error posixError(int code, const std::string& what, const std::string& path) {
    return {foundation::kPosixErrorDomain, code, what + " " + path + ": " + std::strerror(code)};
}

}  // namespace platform::sysext
