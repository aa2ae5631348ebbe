#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/foundation/error.h"
#include "platform/sysext/daemon/extension_bundle_check.h"

namespace platform::sysext {

// The install root: one bundle per identifier, <root>/<identifier>/Contents/...
//
// Crash safety. A bundle is copied into <root>/.staging-<identifier>-<n> and
// renamed into place. A replacement first renames the installed bundle to
// <root>/.old-<identifier>-<n>, then the staged one into place, then removes
// the old one. A removal renames the bundle to <root>/.removing-<identifier>-<n>
// and then deletes it. recover(), run when the manager starts, removes every
// staging and removing folder and puts an .old folder back when its
// identifier has nothing in place (the manager died between the two
// renames), else deletes it. So a manager killed at any point leaves either
// the old or the new installation, never half of one.
//
// Thread rules: the manager's loop thread only.
class ExtensionInstaller {
public:
    explicit ExtensionInstaller(std::string root);

    const std::string& root() const { return root_; }
    void recover();

    // Installed bundles by identifier; broken ones are logged and left alone.
    std::map<std::string, CheckedBundle> installed() const;
    std::optional<CheckedBundle> installedBundle(const std::string& identifier) const;

    // Copies source into a staging folder; its path, or nothing with error
    // (InstallFailed; the staging folder is removed again).
    std::optional<std::string> stage(const CheckedBundle& source,
                                     foundation::Error* error = nullptr);
    // Moves a staged bundle into place, replacing an installed one.
    bool commit(const std::string& identifier, const std::string& staged,
                foundation::Error* error = nullptr);
    // Deletes a staged bundle that will not be committed.
    void discard(const std::string& staged);
    bool remove(const std::string& identifier, foundation::Error* error = nullptr);

private:
    std::string uniqueName(const char* prefix, const std::string& identifier);

    std::string root_;
    unsigned counter_ = 0;
};

}  // namespace platform::sysext
