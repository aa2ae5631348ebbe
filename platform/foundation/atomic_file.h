#pragma once

#include <string>

#include "platform/foundation/error.h"

namespace platform::foundation {

// mkdir -p with `mode` for the folders it makes. False (with error, in the
// POSIX domain) on failure.
bool makeDirectories(const std::string& path, unsigned mode, Error* error = nullptr);

// Writes `content` to path through a temporary file renamed over it (a crash
// leaves the old or the new file, never half of one); makes the folder
// (0700) when it is missing.
bool writeFileAtomically(const std::string& path, const std::string& content, unsigned mode,
                         Error* error = nullptr);

// Removes the temporary files writeFileAtomically(path, ...) leaves when its
// writer dies between writing and renaming (<path>.tmp-<pid>). Only for a
// file whose writers all hold a lock the caller holds now. The count removed.
int removeStaleTemporaries(const std::string& path);

}  // namespace platform::foundation
