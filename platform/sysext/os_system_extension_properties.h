#pragma once

#include <string>

namespace platform::sysext {

// What the manager knows of one side of a replacement: the installed
// extension or the one in the application's bundle. Values come from the
// bundles' info files (CFBundleIdentifier, CFBundleVersion,
// CFBundleShortVersionString); bundlePath is the bundle's folder.
struct OSSystemExtensionProperties {
    std::string bundleIdentifier;
    std::string bundleVersion;       // the build
    std::string bundleShortVersion;  // e.g. "1.2"
    std::string bundlePath;
};

}  // namespace platform::sysext
