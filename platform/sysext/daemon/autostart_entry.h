#pragma once

#include <string>

namespace platform::sysext {

// The XDG autostart entry that starts the manager at login
// (paths::autostartPath()). It exists while at least one extension is
// installed.
class AutostartEntry {
public:
    // Writes the entry for the manager at executablePath, or removes it.
    static bool update(bool wanted, const std::string& executablePath, std::string* error);
};

}  // namespace platform::sysext
