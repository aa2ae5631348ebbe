#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include "platform/foundation/error.h"

namespace platform::foundation {

// Failures of Bundle that are not about reading a file (those carry
// kPosixErrorDomain, small_file.h) have this domain and a code below.
inline constexpr const char* kBundleErrorDomain = "BundleErrorDomain";

enum BundleErrorCode : long {
    // The info file is not JSON, or not a JSON object.
    BundleErrorCorruptInfo = 1,
};

// A bundle: a folder Name.app (or Name.systemextension) with Contents/Info.json,
// a JSON object whose string values are the bundle's keys, such as
//   {"CFBundleIdentifier": "org.example.App", "CFBundleShortVersionString": "1.0",
//    "CFBundleVersion": "1", "CFBundleExecutable": "App"}
// and the executable in Contents/MacOS.
class Bundle {
public:
    // Contents/Info.json is read only when it is a regular file (a link to
    // one is followed) of at most this size.
    static constexpr std::size_t kMaxInfoFileSize = 64 * 1024;

    // The bundle at path (its top folder); nothing, with error, when its info
    // file is missing, not a regular file, too large or corrupt.
    static std::optional<Bundle> atPath(const std::string& path, Error* error = nullptr);
    // The bundle around this process's executable (…/Contents/MacOS/exe). A
    // program that does not lie in a bundle gets a bundle of its own folder
    // whose identifier is the executable's name.
    static const Bundle& mainBundle();

    const std::string& bundlePath() const { return path_; }
    std::string bundleIdentifier() const;
    std::optional<std::string> infoValue(const std::string& key) const;

    // Parses an info file: a JSON object; its string values are kept, values of
    // other types are ignored. Nothing for anything else, with an error whose
    // description says why ("not valid JSON", "not a JSON object").
    static std::optional<std::map<std::string, std::string>> parseInfo(const std::string& text,
                                                                       Error* error = nullptr);

private:
    std::string path_;
    std::map<std::string, std::string> info_;
};

}  // namespace platform::foundation
