/*
 * Checks an extension bundle folder on disk and extracts its properties. checkBundle runs its
 * checks in a fixed order: folder exists, Info.json present and readable within 64 KiB, parses,
 * names the expected identifier and a plain executable file name, and isExecutableInside confirms
 * Contents/MacOS/<name> without following links. It stops at the first failure with an error of
 * OSSystemExtensionErrorDomain. check applies it to one path; find applies it to every entry of an
 * application's SystemExtensions folder in sorted order and returns the first that passes.
 */
#include "platform/sysext/daemon/extension_bundle_check.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/foundation/bundle.h"
#include "platform/foundation/small_file.h"
#include "platform/sysext/os_system_extension_error.h"
#include "platform/sysext/sysext_error.h"
#include "platform/sysext/sysext_paths.h"

namespace platform::sysext {

namespace {

constexpr std::size_t kMaxInfoFileSize = 64 * 1024;

// stat follows links, so a link to a folder counts as a folder.
bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Contents/MacOS/<name> under the bundle folder, walked without following
// a link: both folders real folders, the executable a regular file with an
// execute bit. A link, even one that points inside the bundle, is refused:
// what runs must be what was copied. False with *why ("is missing (...)",
// "is a symbolic link, ...").
bool isExecutableInside(const std::string& bundle, const std::string& name, std::string* why) {
    // The bundle folder itself is opened following links; only the parts beneath it are walked
    // with O_NOFOLLOW.
    const int root = ::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) {
        *why = std::string("is missing (") + std::strerror(errno) + ")";
        return false;
    }
    // Each step closes the folder it came from, so only the current descriptor stays open.
    int folder = root;
    for (const char* part : {"Contents", "MacOS"}) {
        const int next = ::openat(folder, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // errno is saved before close, which may change it.
        const int savedErrno = errno;
        ::close(folder);
        if (next < 0) {
            // ELOOP or ENOTDIR: a link or a file where the folder should be.
            *why =
                savedErrno == ENOENT
                    ? std::string("is missing (the folder ") + part + " does not exist)"
                    : std::string("is not inside the bundle (") + part + " is not a plain folder)";
            return false;
        }
        folder = next;
    }
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW makes st describe a link itself rather than its target.
    const int found = ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    const int savedErrno = errno;
    ::close(folder);
    if (found != 0) {
        *why = std::string("is missing (") + std::strerror(savedErrno) + ")";
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        *why = "is a symbolic link; it must be a regular file inside the bundle";
        return false;
    }
    // Any execute bit suffices: mode 0744 passes, 0644 does not.
    if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) {
        *why = "is not an executable file";
        return false;
    }
    return true;
}

}  // namespace

namespace {

std::optional<CheckedBundle> checkBundle(const std::string& path, const std::string& identifier,
                                         foundation::Error* error, bool* otherIdentifier) {
    auto fail = [&](OSSystemExtensionErrorCode code,
                    std::string text) -> std::optional<CheckedBundle> {
        sysext::fail(error, makeSystemExtensionError(code, std::move(text)));
        return std::nullopt;
    };
    struct stat st {};
    // stat follows links, so a bundle path that is a link to a folder passes here.
    if (::stat(path.c_str(), &st) != 0) {
        return fail(
            OSSystemExtensionErrorExtensionNotFound,
            "The extension bundle " + path + " does not exist (" + std::strerror(errno) + ").");
    }
    if (!S_ISDIR(st.st_mode)) {
        return fail(OSSystemExtensionErrorUnreadableBundle,
                    "The extension bundle " + path + " is not a folder.");
    }
    const std::string infoPath = path + "/Contents/Info.json";
    // Only a missing info file is reported here; other lstat failures fall through to
    // readSmallFile, which reports them as unreadable.
    if (::lstat(infoPath.c_str(), &st) != 0 && errno == ENOENT) {
        return fail(OSSystemExtensionErrorInvalidInfoFile,
                    "The extension bundle " + path + " has no info file (Contents/Info.json).");
    }
    foundation::Error unreadable;
    const auto text = foundation::readSmallFile(infoPath, kMaxInfoFileSize, &unreadable);
    if (!text) {
        return fail(OSSystemExtensionErrorUnreadableBundle,
                    "The info file of the extension bundle " + path +
                        " cannot be read: " + unreadable.localizedDescription + ".");
    }
    foundation::Error parseError;
    const auto info = foundation::Bundle::parseInfo(*text, &parseError);
    if (!info) {
        return fail(
            OSSystemExtensionErrorInvalidInfoFile,
            "The info file " + infoPath + " is corrupt: " + parseError.localizedDescription + ".");
    }
    // A missing key reads as an empty string, so an absent and an empty identifier or executable
    // fail the same way.
    auto value = [&](const char* key) {
        const auto it = info->find(key);
        return it == info->end() ? std::string() : it->second;
    };
    const std::string found = value("CFBundleIdentifier");
    if (found.empty()) {
        return fail(
            OSSystemExtensionErrorExtensionMissingIdentifier,
            "The info file " + infoPath + " names no bundle identifier (CFBundleIdentifier).");
    }
    // otherIdentifier marks a bundle that is fine but belongs to another extension, so find does
    // not report it as a fault.
    if (found != identifier) {
        *otherIdentifier = true;
        return fail(OSSystemExtensionErrorExtensionMissingIdentifier,
                    "The extension bundle " + path + " has the identifier " + found + ", not " +
                        identifier + ".");
    }
    const std::string executable = value("CFBundleExecutable");
    if (executable.empty()) {
        return fail(OSSystemExtensionErrorMissingExecutable,
                    "The info file " + infoPath + " names no executable (CFBundleExecutable).");
    }
    // The two-argument string keeps the NUL byte, which a one-argument constructor would stop at.
    // Names such as "bin/cam", "." and ".." are refused.
    if (executable.find_first_of(std::string("/\0", 2)) != std::string::npos || executable == "." ||
        executable == "..") {
        return fail(OSSystemExtensionErrorMissingExecutable, "The executable name \"" + executable +
                                                                 "\" in " + infoPath +
                                                                 " is not a plain file name.");
    }
    // Built for messages and the result; the check itself goes through descriptors.
    const std::string executablePath = path + "/Contents/MacOS/" + executable;
    std::string why;
    if (!isExecutableInside(path, executable, &why)) {
        return fail(OSSystemExtensionErrorMissingExecutable,
                    "The extension's executable " + executablePath + " " + why + ".");
    }
    CheckedBundle bundle;
    bundle.properties.bundleIdentifier = found;
    // Versions stay empty when Info.json lacks those keys.
    bundle.properties.bundleVersion = value("CFBundleVersion");
    bundle.properties.bundleShortVersion = value("CFBundleShortVersionString");
    bundle.properties.bundlePath = path;
    bundle.executableName = executable;
    bundle.executablePath = executablePath;
    return bundle;
}

}  // namespace

std::optional<CheckedBundle> ExtensionBundleCheck::check(const std::string& path,
                                                         const std::string& identifier,
                                                         foundation::Error* error) {
    bool otherIdentifier = false;
    // The flag matters only to find; here the message already names both identifiers.
    return checkBundle(path, identifier, error, &otherIdentifier);
}

std::optional<CheckedBundle> ExtensionBundleCheck::find(const std::string& applicationPath,
                                                        const std::string& identifier,
                                                        foundation::Error* error) {
    // An empty path and a folder without Contents both give UnsupportedParentBundleLocation.
    if (applicationPath.empty() || !isDirectory(applicationPath + "/Contents")) {
        sysext::fail(
            error, makeSystemExtensionError(
                       OSSystemExtensionErrorUnsupportedParentBundleLocation,
                       "The requesting application " +
                           (applicationPath.empty() ? std::string("(unknown)") : applicationPath) +
                           " is not an application bundle (it has no Contents folder)."));
        return std::nullopt;
    }
    const std::string folder = applicationPath + "/Contents/Library/SystemExtensions";
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        // ENOENT means the application has no extensions folder; any other failure means it cannot
        // be read.
        const bool missing = errno == ENOENT;
        sysext::fail(error, makeSystemExtensionError(
                                missing ? OSSystemExtensionErrorExtensionNotFound
                                        : OSSystemExtensionErrorUnreadableBundle,
                                missing ? "The application has no extension folder " + folder + "."
                                        : "The extension folder " + folder +
                                              " cannot be read: " + std::strerror(errno) + "."));
        return std::nullopt;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        // Hidden entries, "." and ".." among them, are skipped.
        if (entry->d_name[0] != '.') {
            names.emplace_back(entry->d_name);
        }
    }
    ::closedir(dir);
    // Sorting makes the chosen bundle and the reported fault independent of readdir order: of two
    // faulty entries A and B, A's fault is reported.
    std::sort(names.begin(), names.end());
    std::optional<foundation::Error> firstFault;
    for (const auto& name : names) {
        foundation::Error fault;
        bool otherIdentifier = false;  // not a fault of this request
        if (auto bundle = checkBundle(folder + "/" + name, identifier, &fault, &otherIdentifier)) {
            return bundle;
        }
        // Only the first fault is kept; a bundle with another identifier never becomes it.
        if (!firstFault && !otherIdentifier) {
            firstFault = fault;
        }
    }
    if (firstFault) {
        sysext::fail(error, *firstFault);
    } else {
        sysext::fail(error, makeSystemExtensionError(OSSystemExtensionErrorExtensionNotFound,
                                                     "No extension bundle with the identifier " +
                                                         identifier + " in " + folder + "."));
    }
    return std::nullopt;
}

}  // namespace platform::sysext
