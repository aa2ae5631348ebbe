#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/capture-auth/av_authorization_status.h"
#include "platform/capture-auth/av_media_type.h"
#include "platform/foundation/error.h"

namespace platform::capture_auth {

// Every failure of the consent store carries this domain, one of the codes
// below and a description that names the file.
inline constexpr const char* ConsentStoreErrorDomain = "ConsentStoreErrorDomain";

enum ConsentStoreErrorCode : long {
    // The file exists but cannot be read (not a regular file, too large,
    // no permission).
    ConsentStoreErrorUnreadable = 1,
    // The file is not the store's JSON.
    ConsentStoreErrorCorrupt = 2,
    // The file or its folder cannot be written.
    ConsentStoreErrorUnwritable = 3,
};

// The per-user record of camera-access decisions: one JSON file,
//   {"version": 1, "applications": {"org.example.App": {"video": "granted"}}}
// at $XDG_CONFIG_HOME/orvik/camera-access.json (default ~/.config/...).
// Writes go to a temporary file that is renamed over the old one, so a crash
// never leaves half a file; readers see the old or the new decisions.
//
// Thread rules: stateless; every call reads or rewrites the file. Writers in
// several processes are serialised with an flock on the file's folder.
class ConsentStore {
public:
    // The file at its default place, or at `path`.
    ConsentStore();
    explicit ConsentStore(std::string path);

    const std::string& path() const { return path_; }

    // Nothing when the file is unreadable or corrupt (error says why); an
    // absent file is an empty store. error is left alone on success.
    std::optional<std::map<std::string, std::map<std::string, AVAuthorizationStatus>>> load(
        foundation::Error* error = nullptr) const;

    // notDetermined, with error, when the file is unreadable or corrupt.
    AVAuthorizationStatus status(const std::string& applicationIdentifier, AVMediaType mediaType,
                                 foundation::Error* error = nullptr) const;

    // notDetermined removes the decision. A corrupt file is replaced by one
    // that holds only this decision (the old one is kept beside it as
    // <file>.corrupt). False, with error, when the file cannot be written.
    bool setStatus(const std::string& applicationIdentifier, AVMediaType mediaType,
                   AVAuthorizationStatus status, foundation::Error* error = nullptr) const;

    static std::string defaultPath();

private:
    std::string path_;
};

}  // namespace platform::capture_auth
