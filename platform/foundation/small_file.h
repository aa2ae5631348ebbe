#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "platform/foundation/error.h"

namespace platform::foundation {

// Failures of the file helpers carry this domain and the errno value as code
// (EINVAL for "not a regular file", EFBIG for "larger than").
inline constexpr const char* kPosixErrorDomain = "NSPOSIXErrorDomain";

// The whole of a regular file of at most maxBytes. Opening never blocks and
// never reads without end: a FIFO, a device (a symlink to /dev/zero) or a
// folder is refused before a byte is read, and a file that grows past
// maxBytes is refused once it has. Nothing, with error, when the file is
// missing, unreadable, not regular or too large; the descriptions read
// "cannot open <path>: <reason>", "<path> is not a regular file" and
// "<path> is larger than <maxBytes> bytes".
//
// Thread rules: stateless; callable from any thread.
std::optional<std::string> readSmallFile(const std::string& path, std::size_t maxBytes,
                                         Error* error = nullptr);

}  // namespace platform::foundation
