#pragma once

#include <string>
#include <vector>

#include "platform/foundation/error.h"

namespace platform::sysext {

// One line of the manager's list.
struct ExtensionStatus {
    std::string identifier;
    std::string bundleShortVersion;
    std::string bundleVersion;
    // "waiting for approval", "enabled" (installed and approved, not running),
    // "running" (with pid) or "restarting" (waiting for the next start after
    // an exit; restarts counts them).
    std::string state;
    long pid = 0;
    long restarts = 0;
};

struct ExtensionManagerState {
    bool developerMode = false;
    std::vector<ExtensionStatus> extensions;
};

// The manager's administration, for orvik-ctl and tests: what
// `orvik-ctl extensions list|approve|developer-mode` does. Starts the
// manager like requests do.
//
// Every call returns false with error (may be null) when the manager
// cannot be reached (OSSystemExtensionErrorManagerUnavailable) or refuses
// (OSSystemExtensionErrorUnknown); its description is for people.
//
// Thread rules: callable from any thread; each call blocks until the
// manager answers (at most ten seconds).
class ExtensionManagerControl {
public:
    static bool list(ExtensionManagerState* out, foundation::Error* error = nullptr);
    // Approves the extension that waits for approval under identifier; its
    // activation then goes on.
    static bool approve(const std::string& identifier, std::string* message,
                        foundation::Error* error = nullptr);
    // Developer mode approves every activation at once.
    static bool setDeveloperMode(bool enabled, std::string* message,
                                 foundation::Error* error = nullptr);
};

}  // namespace platform::sysext
