#pragma once

#include <set>
#include <string>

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

    bool setDeveloperMode(bool enabled, std::string* error);
    bool approve(const std::string& identifier, std::string* error);
    bool revoke(const std::string& identifier, std::string* error);

private:
    bool save(std::string* error) const;

    std::string path_;
    bool developerMode_ = false;
    std::set<std::string> approved_;
};

}  // namespace platform::sysext
