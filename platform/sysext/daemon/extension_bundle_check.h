#pragma once

#include <optional>
#include <string>

#include "platform/foundation/error.h"
#include "platform/sysext/os_system_extension_properties.h"

namespace platform::sysext {

// What the manager checks before it installs or runs an extension bundle:
// Contents/Info.json readable and a JSON object (at most 64 KiB), its
// CFBundleIdentifier the expected one, CFBundleExecutable a plain file name
// whose Contents/MacOS/<name> is an executable regular file, reached without
// following a symbolic link (Contents, MacOS and the executable itself are
// no links, not even ones that point inside the bundle).
struct CheckedBundle {
    OSSystemExtensionProperties properties;
    std::string executableName;
    std::string executablePath;
};

class ExtensionBundleCheck {
public:
    // The bundle at path, if it is a valid extension bundle for identifier;
    // otherwise nothing and error (domain OSSystemExtensionErrorDomain).
    static std::optional<CheckedBundle> check(const std::string& path,
                                              const std::string& identifier,
                                              foundation::Error* error = nullptr);

    // Finds the bundle for identifier in <application>/Contents/Library/
    // SystemExtensions. When none matches, the error is the first entry's
    // own fault if an entry was faulty (a corrupt info file is more useful
    // to hear of than "not found"), else "not found".
    static std::optional<CheckedBundle> find(const std::string& applicationPath,
                                             const std::string& identifier,
                                             foundation::Error* error = nullptr);
};

}  // namespace platform::sysext
