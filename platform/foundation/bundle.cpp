/*
 * Loads a bundle's Info.json into a map of its string values, and finds the bundle around the
 * running executable. atPath reads the file through readSmallFile, hands the text to parseInfo and
 * prefixes parse errors with the file's path. mainBundle climbs up from /proc/self/exe and builds
 * a substitute bundle when the layout does not match.
 */
#include "platform/foundation/bundle.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/foundation/small_file.h"

namespace platform::foundation {

namespace {

std::string executablePath() {
    char buffer[4096];
    // readlink does not terminate the buffer, so only its first n bytes are used; a failure gives
    // "".
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

std::string parentOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

void failCorrupt(Error* error, const char* what) {
    if (error != nullptr) {
        *error = Error{kBundleErrorDomain, BundleErrorCorruptInfo, what};
    }
}

std::string nameOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::optional<std::map<std::string, std::string>> Bundle::parseInfo(const std::string& text,
                                                                    Error* error) {
    // No exceptions: a parse failure gives a discarded value.
    const nlohmann::json json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded()) {
        failCorrupt(error, "not valid JSON");
        return std::nullopt;
    }
    if (!json.is_object()) {
        failCorrupt(error, "not a JSON object");
        return std::nullopt;
    }
    std::map<std::string, std::string> values;
    // Only string values are kept: {"A": "x", "N": 1} gives {A: x}.
    for (const auto& [key, value] : json.items()) {
        if (value.is_string()) {
            values[key] = value.get_ref<const std::string&>();
        }
    }
    return values;
}

std::optional<Bundle> Bundle::atPath(const std::string& path, Error* error) {
    const std::string infoPath = path + "/Contents/Info.json";
    const auto text = readSmallFile(infoPath, kMaxInfoFileSize, error);
    if (!text) {
        return std::nullopt;
    }
    auto info = parseInfo(*text, error);
    if (!info) {
        // Only parse failures get the path prefix here; read failures keep what readSmallFile set.
        if (error != nullptr) {
            error->localizedDescription = infoPath + " is corrupt: " + error->localizedDescription;
        }
        return std::nullopt;
    }
    Bundle bundle;
    bundle.path_ = path;
    bundle.info_ = std::move(*info);
    return bundle;
}

const Bundle& Bundle::mainBundle() {
    // Computed once, on the first call, and shared by every later caller.
    static const Bundle bundle = [] {
        const std::string exe = executablePath();
        const std::string macos = parentOf(exe);
        // For /opt/App.app/Contents/MacOS/App the parents are MacOS, then Contents, and the bundle
        // is /opt/App.app; an atPath failure is not reported and leads to the substitute below.
        if (nameOf(macos) == "MacOS") {
            const std::string contents = parentOf(macos);
            if (nameOf(contents) == "Contents") {
                if (auto b = atPath(parentOf(contents))) {
                    return *b;
                }
            }
        }
        // The substitute is the executable's folder, with the executable's name as identifier; if
        // /proc/self/exe cannot be read, the path is "." and both names are empty.
        Bundle fallback;
        fallback.path_ = macos;
        fallback.info_["CFBundleIdentifier"] = nameOf(exe);
        fallback.info_["CFBundleExecutable"] = nameOf(exe);
        return fallback;
    }();
    return bundle;
}

std::string Bundle::bundleIdentifier() const {
    // Returns an empty string when the key is absent.
    return infoValue("CFBundleIdentifier").value_or(std::string());
}

std::optional<std::string> Bundle::infoValue(const std::string& key) const {
    const auto it = info_.find(key);
    if (it == info_.end()) {
        return std::nullopt;
    }
    return it->second;
}

}  // namespace platform::foundation
