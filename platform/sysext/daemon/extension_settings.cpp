/*
 * Keeps the user's extension approvals and developer mode in a JSON file. load rebuilds both from
 * the file: a missing file is accepted, and a corrupt one is set aside. Each setter changes
 * memory, writes the whole file through save, and undoes the change in memory if the write fails.
 */
#include "platform/sysext/daemon/extension_settings.h"

#include <sys/stat.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "platform/foundation/small_file.h"
#include "platform/log/log.h"
#include "platform/sysext/sysext_paths.h"

namespace platform::sysext {

namespace {
const log::Logger logger("org.quorvane.sysextd", "settings");
}

ExtensionSettings::ExtensionSettings(std::string path) : path_(std::move(path)) {}

void ExtensionSettings::load() {
    // State is reset before reading, so every early return leaves developer mode off and no
    // approvals.
    developerMode_ = false;
    approved_.clear();
    foundation::Error why;
    const auto text = foundation::readSmallFile(path_, 1024 * 1024, &why);
    if (!text) {
        struct stat st {};
        // lstat tells a missing file, the normal first run, which stays quiet, from one that
        // exists but could not be read.
        if (::lstat(path_.c_str(), &st) == 0) {
            // There, but unusable (unreadable, too large, not a file): say so
            // rather than seem to have forgotten every approval.
            logger.error("%s; starting with no approvals", why.localizedDescription.c_str());
        }
        return;  // no settings yet
    }
    // Parsing without exceptions gives a discarded value on bad text, which is_object rejects, so
    // malformed text counts as corrupt.
    const auto json = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    bool ok = json.is_object();
    if (ok) {
        const auto mode = json.find("developerMode");
        if (mode != json.end() && mode->is_boolean()) {
            developerMode_ = mode->get<bool>();
        }
        const auto list = json.find("approved");
        // Entries that are not valid identifier strings are dropped one by one without marking the
        // file corrupt; only an approved key that is not an array does, and a non-boolean
        // developerMode is ignored.
        if (list != json.end() && list->is_array()) {
            for (const auto& item : *list) {
                if (item.is_string() &&
                    paths::isValidIdentifier(item.get_ref<const std::string&>())) {
                    approved_.insert(item.get<std::string>());
                }
            }
        } else if (list != json.end()) {
            ok = false;
        }
    }
    if (!ok) {
        developerMode_ = false;
        approved_.clear();
        const std::string aside = path_ + ".corrupt";
        // The rename replaces any earlier .corrupt copy, and the next save writes a fresh file at
        // path_.
        std::rename(path_.c_str(), aside.c_str());
        logger.error("the settings file %s is corrupt; kept as %s, starting with no approvals",
                     path_.c_str(), aside.c_str());
    }
}

bool ExtensionSettings::setDeveloperMode(bool enabled, foundation::Error* error) {
    const bool old = developerMode_;
    developerMode_ = enabled;
    if (!save(error)) {
        developerMode_ = old;
        return false;
    }
    return true;
}

bool ExtensionSettings::approve(const std::string& identifier, foundation::Error* error) {
    // An identifier that is already approved returns true without writing the file.
    if (isApproved(identifier)) {
        return true;
    }
    approved_.insert(identifier);
    if (!save(error)) {
        approved_.erase(identifier);
        return false;
    }
    return true;
}

bool ExtensionSettings::revoke(const std::string& identifier, foundation::Error* error) {
    if (!isApproved(identifier)) {
        return true;
    }
    approved_.erase(identifier);
    if (!save(error)) {
        approved_.insert(identifier);
        return false;
    }
    return true;
}

// The whole state is rewritten each time with mode 0600; the std::set becomes a sorted JSON array.
bool ExtensionSettings::save(foundation::Error* error) const {
    nlohmann::json json = {
        {"version", 1}, {"developerMode", developerMode_}, {"approved", approved_}};
    return paths::writeFileAtomically(path_, json.dump(2) + "\n", 0600, error);
}

}  // namespace platform::sysext
