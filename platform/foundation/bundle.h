#pragma once

#include <map>
#include <optional>
#include <string>

namespace platform::foundation {

// A bundle: a folder Name.app (or Name.systemextension) with Contents/Info.json,
// a JSON object whose string values are the bundle's keys, such as
//   {"CFBundleIdentifier": "org.example.App", "CFBundleShortVersionString": "1.0",
//    "CFBundleVersion": "1", "CFBundleExecutable": "App"}
// and the executable in Contents/MacOS.
class Bundle {
public:
    // The bundle at path (its top folder); nothing when it has no readable info.
    static std::optional<Bundle> atPath(const std::string& path);
    // The bundle around this process's executable (…/Contents/MacOS/exe). A
    // program that does not lie in a bundle gets a bundle of its own folder
    // whose identifier is the executable's name.
    static const Bundle& mainBundle();

    const std::string& bundlePath() const { return path_; }
    std::string bundleIdentifier() const;
    std::optional<std::string> infoValue(const std::string& key) const;

    // Parses an info file: a JSON object; its string values are kept, values of
    // other types are ignored. Nothing (and *error says why) for anything else.
    static std::optional<std::map<std::string, std::string>> parseInfo(
        const std::string& text, std::string* error = nullptr);

private:
    std::string path_;
    std::map<std::string, std::string> info_;
};

}  // namespace platform::foundation
