/*
 * Derives the manager's folder, socket and lock paths from the XDG homes and the camera service's
 * runtime folder, checks bundle identifiers, and locates sibling programs. helperProgram and
 * companionProgram both start from executableDirectory(), which reads /proc/self/exe, and try
 * candidates in a fixed order, returning the first executable regular file. Build-time macros
 * decide which installed-layout steps are compiled in. Only companionProgram falls through to the
 * folders on PATH.
 */
#include "platform/sysext/sysext_paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/cmio/wire/runtime_dir.h"
#include "platform/sysext/sysext_error.h"

namespace platform::sysext::paths {

std::string installRoot() {
    return dataHome() + "/orvik/SystemExtensions";
}
std::string settingsPath() {
    return configHome() + "/orvik/system-extensions.json";
}
std::string autostartPath() {
    return configHome() + "/autostart/orvik-sysextd.desktop";
}
std::string logDirectory() {
    return stateHome() + "/orvik/sysext";
}
std::string runtimeDirectory() {
    return cmio::wire::runtimeDirectory();
}
std::string socketPath() {
    return runtimeDirectory() + "/sysextd.sock";
}
std::string lockPath() {
    return runtimeDirectory() + "/sysextd.lock";
}
std::string workDirectory(const std::string& identifier) {
    return runtimeDirectory() + "/extensions/" + identifier;
}

// Scans once, tracking whether the next character begins a label. For example, "a.b" counts two
// labels and ends mid-label, so it passes; "a." ends at a label start and fails, and "a" has only
// one label.
bool isValidIdentifier(const std::string& identifier) {
    if (identifier.empty() || identifier.size() > 255) {
        return false;
    }
    bool labelStart = true;
    std::size_t labels = 1;
    for (const char c : identifier) {
        if (c == '.') {
            if (labelStart) {
                return false;  // leading dot or ".."
            }
            labelStart = true;
            ++labels;
            continue;
        }
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) {
            return false;
        }
        labelStart = false;
    }
    return !labelStart && labels >= 2;
}

std::string executablePath() {
    char buffer[4096];
    // Keeps one byte of the buffer spare. readlink does not terminate its output, so the string is
    // built from the length n, and a failure (-1) or an empty result gives an empty path.
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) {
        return {};
    }
    return std::string(buffer, static_cast<std::size_t>(n));
}

std::string executableDirectory() {
    const std::string path = executablePath();
    // With no slash, find_last_of gives npos and substr keeps the whole path. An empty
    // executablePath gives an empty folder, which callers test before building candidates.
    return path.substr(0, path.find_last_of('/'));
}

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file counts. access checks execute
    // permission for this process.
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

namespace {

// here/relative/name without the "..": the path shows up in messages.
std::string resolvedIfExecutable(const std::string& path) {
    if (!isExecutableFile(path)) {
        return {};
    }
    char resolved[PATH_MAX];
    // When realpath fails, the unresolved path is returned; it is already known to be executable.
    return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

bool runsFromBuildTree() {
#ifdef ORVIK_BUILD_DIR
    // A prefix test that includes a trailing slash, so a sibling folder whose name merely starts
    // with the build folder's name does not match.
    return executablePath().rfind(std::string(ORVIK_BUILD_DIR) + "/", 0) == 0;
#else
    return false;
#endif
}

}  // namespace

std::string helperProgram(const std::string& name, const std::string& buildPath) {
    const std::string here = executableDirectory();
    if (!here.empty()) {
        if (std::string beside = here + "/" + name; isExecutableFile(beside)) {
            return beside;
        }
#ifdef ORVIK_BINDIR_TO_HELPERDIR
        if (std::string found =
                resolvedIfExecutable(here + "/" ORVIK_BINDIR_TO_HELPERDIR "/" + name);
            !found.empty()) {
            return found;
        }
#endif
#ifdef ORVIK_BUNDLE_TO_HELPERDIR
        if (std::string found =
                resolvedIfExecutable(here + "/" ORVIK_BUNDLE_TO_HELPERDIR "/" + name);
            !found.empty()) {
            return found;
        }
#endif
    }
    if (!buildPath.empty() && runsFromBuildTree() && isExecutableFile(buildPath)) {
        return buildPath;
    }
    return {};
}

std::string companionProgram(const std::string& name, const std::string& buildPath) {
    const std::string here = executableDirectory();
    if (!here.empty()) {
        if (std::string beside = here + "/" + name; isExecutableFile(beside)) {
            return beside;
        }
#ifdef ORVIK_BUNDLE_TO_BINDIR
        if (const std::string installed = here + "/" ORVIK_BUNDLE_TO_BINDIR "/" + name;
            isExecutableFile(installed)) {
            // Without the "..": the path shows up in messages and entries.
            char resolved[PATH_MAX];
            return ::realpath(installed.c_str(), resolved) != nullptr ? std::string(resolved)
                                                                      : installed;
        }
#endif
    }
#ifdef ORVIK_BUILD_DIR
    // The same prefix rule as runsFromBuildTree, written out inline here.
    const std::string buildTree = std::string(ORVIK_BUILD_DIR) + "/";
    if (!buildPath.empty() && executablePath().rfind(buildTree, 0) == 0 &&
        isExecutableFile(buildPath)) {
        return buildPath;
    }
#else
    (void)buildPath;
#endif
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "";
    std::size_t start = 0;
    // Uses <= so a trailing empty entry is still visited. With PATH unset, folders is empty, and a
    // single empty entry is seen and skipped. For example, "/usr/bin::bin" tries /usr/bin and
    // skips the empty and relative entries.
    while (start <= folders.size()) {
        std::size_t end = folders.find(':', start);
        if (end == std::string::npos) {
            end = folders.size();
        }
        const std::string folder = folders.substr(start, end - start);
        // Only absolute folders: a relative one would depend on the caller's
        // working folder.
        if (!folder.empty() && folder[0] == '/') {
            if (std::string candidate = folder + "/" + name; isExecutableFile(candidate)) {
                return candidate;
            }
        }
        // After the last entry, end equals the size, so start moves past the size and the loop
        // stops.
        start = end + 1;
    }
    return {};
}

}  // namespace platform::sysext::paths
