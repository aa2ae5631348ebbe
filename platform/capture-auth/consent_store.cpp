/*
 * Keeps capture decisions per application and media type in one JSON file. load reads the whole
 * file under a size cap, checks its shape and turns its status words into AVAuthorizationStatus
 * values. status looks one decision up in that map. setStatus takes a lock shared between
 * processes, reloads, edits the map and rewrites the whole file atomically. statusName and
 * statusFromName are the two directions of the file's vocabulary; notDetermined is never written,
 * because it is expressed by a missing entry.
 */
#include "platform/capture-auth/consent_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "platform/foundation/atomic_file.h"
#include "platform/foundation/small_file.h"
#include "platform/foundation/xdg_paths.h"

namespace platform::capture_auth {

namespace {

using nlohmann::json;

// The size limit handed to readSmallFile (1 MiB); a failed read of an existing file is reported as
// ConsentStoreErrorUnreadable.
constexpr std::size_t kMaxStoreSize = 1024 * 1024;

// error may be null, so callers that do not want the reason pass nothing.
void fail(foundation::Error* error, ConsentStoreErrorCode code, std::string description) {
    if (error != nullptr) {
        *error = foundation::Error{ConsentStoreErrorDomain, code, std::move(description)};
    }
}

// notDetermined only yields a display string; setStatus erases entries instead of writing it, and
// statusFromName would not accept it back.
const char* statusName(AVAuthorizationStatus status) {
    switch (status) {
        case AVAuthorizationStatus::authorized:
            return "granted";
        case AVAuthorizationStatus::denied:
            return "denied";
        case AVAuthorizationStatus::restricted:
            return "restricted";
        case AVAuthorizationStatus::notDetermined:
            break;
    }
    return "not determined";
}

// The inverse of statusName for the three stored words; anything else, including "not determined",
// gives nullopt, which load treats as corruption.
std::optional<AVAuthorizationStatus> statusFromName(const std::string& name) {
    if (name == "granted")
        return AVAuthorizationStatus::authorized;
    if (name == "denied")
        return AVAuthorizationStatus::denied;
    if (name == "restricted")
        return AVAuthorizationStatus::restricted;
    return std::nullopt;
}

// Serialises read-modify-write between processes.
class StoreLock {
public:
    // A separate ".lock" file is locked because writeFileAtomically renames a new file over the
    // store, so a lock on the store's own descriptor would not cover the file that replaces it.
    explicit StoreLock(const std::string& path) {
        const std::string lockPath = path + ".lock";
        fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0) {
            // flock is retried when a signal interrupts it.
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    // Closing the descriptor releases the flock.
    ~StoreLock() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace

const char* mediaTypeName(AVMediaType mediaType) {
    return mediaType == AVMediaType::video ? "video" : "audio";
}

ConsentStore::ConsentStore() : path_(defaultPath()) {}
ConsentStore::ConsentStore(std::string path) : path_(std::move(path)) {}

std::string ConsentStore::defaultPath() {
    return foundation::configHome() + "/orvik/camera-access.json";
}

std::optional<std::map<std::string, std::map<std::string, AVAuthorizationStatus>>>
ConsentStore::load(foundation::Error* error) const {
    std::map<std::string, std::map<std::string, AVAuthorizationStatus>> result;
    foundation::Error why;
    const auto text = foundation::readSmallFile(path_, kMaxStoreSize, &why);
    if (!text) {
        // A failed read counts as an empty store only when the file is truly absent; any other
        // failure returns nullopt, so callers can tell it apart from an empty store.
        if (::access(path_.c_str(), F_OK) != 0 && errno == ENOENT) {
            return result;  // nobody decided anything yet
        }
        fail(error, ConsentStoreErrorUnreadable, std::move(why.localizedDescription));
        return std::nullopt;
    }
    // With exceptions off, bad JSON parses to a discarded value, which is not an object and so is
    // reported as "not a JSON object".
    const json store = json::parse(*text, nullptr, false);
    const auto corrupt = [&](const std::string& what) {
        fail(error, ConsentStoreErrorCorrupt,
             "the camera-access store " + path_ + " is corrupt: " + what);
        return std::nullopt;
    };
    if (!store.is_object()) {
        return corrupt("not a JSON object");
    }
    // A missing "applications" key is an empty store; "version" is never checked.
    const auto applications = store.find("applications");
    if (applications == store.end()) {
        return result;
    }
    if (!applications->is_object()) {
        return corrupt("\"applications\" is not an object");
    }
    for (const auto& [application, decisions] : applications->items()) {
        if (!decisions.is_object()) {
            return corrupt("the entry of " + application + " is not an object");
        }
        // For example, {"video": "granted"} yields result[app]["video"] = authorized, while
        // {"video": true} fails is_string, and one bad entry rejects the whole file.
        for (const auto& [media, value] : decisions.items()) {
            const auto status =
                value.is_string() ? statusFromName(value.get<std::string>()) : std::nullopt;
            if (!status) {
                return corrupt("the " + media + " decision of " + application + " is unknown");
            }
            result[application][media] = *status;
        }
    }
    return result;
}

AVAuthorizationStatus ConsentStore::status(const std::string& applicationIdentifier,
                                           AVMediaType mediaType, foundation::Error* error) const {
    // Every lookup rereads the file; a load failure becomes notDetermined, with error filled in by
    // load.
    const auto decisions = load(error);
    if (!decisions) {
        return AVAuthorizationStatus::notDetermined;
    }
    const auto app = decisions->find(applicationIdentifier);
    if (app == decisions->end()) {
        return AVAuthorizationStatus::notDetermined;
    }
    const auto media = app->second.find(mediaTypeName(mediaType));
    return media == app->second.end() ? AVAuthorizationStatus::notDetermined : media->second;
}

bool ConsentStore::setStatus(const std::string& applicationIdentifier, AVMediaType mediaType,
                             AVAuthorizationStatus status, foundation::Error* error) const {
    foundation::Error why;
    // The parent folder is created with mode 0700 first; a path with no slash needs no folder.
    const auto slash = path_.find_last_of('/');
    if (slash != std::string::npos &&
        !foundation::makeDirectories(path_.substr(0, slash), 0700, &why)) {
        fail(error, ConsentStoreErrorUnwritable, std::move(why.localizedDescription));
        return false;
    }
    StoreLock lock(path_);
    // The store is reloaded under the lock so that decisions another process wrote meanwhile are
    // kept; no error is passed because a failure here leads to starting afresh.
    auto decisions = load();
    // Only an unreadable or corrupt file reaches this branch, since an absent file loads as empty.
    if (!decisions) {
        // Keep the unreadable file for the user to look at; start afresh.
        const std::string aside = path_ + ".corrupt";
        std::rename(path_.c_str(), aside.c_str());
        decisions.emplace();
    }
    // Erasing the last decision also drops the application, so a reset leaves no empty entry
    // behind.
    if (status == AVAuthorizationStatus::notDetermined) {
        auto app = decisions->find(applicationIdentifier);
        if (app != decisions->end()) {
            app->second.erase(mediaTypeName(mediaType));
            if (app->second.empty()) {
                decisions->erase(app);
            }
        }
    } else {
        (*decisions)[applicationIdentifier][mediaTypeName(mediaType)] = status;
    }
    json applications = json::object();
    for (const auto& [application, media] : *decisions) {
        json entry = json::object();
        for (const auto& [name, value] : media) {
            entry[name] = statusName(value);
        }
        applications[application] = entry;
    }
    const json store = {{"version", 1}, {"applications", applications}};
    if (!foundation::writeFileAtomically(
            path_, store.dump(2, ' ', false, json::error_handler_t::replace) + "\n", 0600, &why)) {
        fail(error, ConsentStoreErrorUnwritable, std::move(why.localizedDescription));
        return false;
    }
    return true;
}

}  // namespace platform::capture_auth
