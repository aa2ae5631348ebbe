#pragma once

#include <set>
#include <string>

#include "platform/foundation/error.h"

namespace platform::sysext {

// The user's approvals and developer mode, in paths::settingsPath():
//   {"version": 1, "developerMode": false, "approved": ["org.example.camera"]}
// Loaded once by the manager (a corrupt file is logged, kept aside as
// <file>.corrupt, and counts as no approvals: nothing runs unapproved);
// every change is written through at once, atomically.
//
// Thread rules: the manager's loop thread only.
class ExtensionSettings {
public:
    explicit ExtensionSettings(std::string path);

    void load();
    bool developerMode() const { return developerMode_; }
    bool isApproved(const std::string& identifier) const {
        return approved_.count(identifier) != 0;
    }

    // Each records the change in the file at once; false (with error, the
    // change undone) when it cannot.
    bool setDeveloperMode(bool enabled, foundation::Error* error = nullptr);
    bool approve(const std::string& identifier, foundation::Error* error = nullptr);
    bool revoke(const std::string& identifier, foundation::Error* error = nullptr);

private:
    bool save(foundation::Error* error) const;

    std::string path_;
    bool developerMode_ = false;
    std::set<std::string> approved_;
};

}  // namespace platform::sysext
