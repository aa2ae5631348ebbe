#pragma once

#include <string>

#include "platform/foundation/error.h"

namespace platform::sysext {

// The XDG autostart entry that starts the manager at login
// (paths::autostartPath()). It exists while at least one extension is
// installed.
class AutostartEntry {
public:
    // Writes the entry for the manager at executablePath.
    static bool write(const std::string& executablePath, foundation::Error* error = nullptr);
    // Removes the entry (true when there is none).
    static bool remove(foundation::Error* error = nullptr);
};

}  // namespace platform::sysext
