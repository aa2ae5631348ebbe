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

namespace {

std::string homeDirectory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
        return home;
    }
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
        return pw->pw_dir;
    }
    return "/";
}

// An XDG base folder: the variable when it holds an absolute path (the XDG
// rules say to ignore relative ones), else ~/<fallback>.
std::string xdgFolder(const char* variable, const char* fallback) {
    if (const char* value = std::getenv(variable); value != nullptr && *value == '/') {
        return value;
    }
    return homeDirectory() + "/" + fallback;
}

bool failErrno(foundation::Error* error, const std::string& what, const std::string& path) {
    return fail(error, posixError(errno, what, path));
}

}  // namespace

std::string dataHome() {
    return xdgFolder("XDG_DATA_HOME", ".local/share");
}
std::string configHome() {
    return xdgFolder("XDG_CONFIG_HOME", ".config");
}
std::string stateHome() {
    return xdgFolder("XDG_STATE_HOME", ".local/state");
}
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
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) {
        return {};
    }
    return std::string(buffer, static_cast<std::size_t>(n));
}

std::string executableDirectory() {
    const std::string path = executablePath();
    return path.substr(0, path.find_last_of('/'));
}

bool isExecutableFile(const std::string& path) {
    struct stat st {};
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
    return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

bool runsFromBuildTree() {
#ifdef ORVIK_BUILD_DIR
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
        start = end + 1;
    }
    return {};
}

bool makeDirectories(const std::string& path, unsigned mode, foundation::Error* error) {
    if (path.empty()) {
        return false;
    }
    std::size_t pos = 1;
    for (;;) {
        pos = path.find('/', pos);
        const std::string part = path.substr(0, pos);
        if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) {
            return failErrno(error, "cannot create", part);
        }
        if (pos == std::string::npos) {
            break;
        }
        ++pos;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return fail(error, {foundation::kPosixErrorDomain, ENOTDIR, path + " is not a folder"});
    }
    return true;
}

bool writeFileAtomically(const std::string& path, const std::string& content, unsigned mode,
                         foundation::Error* error) {
    const auto slash = path.find_last_of('/');
    if (slash != std::string::npos && !makeDirectories(path.substr(0, slash), 0700, error)) {
        return false;
    }
    const std::string temporary = path + ".tmp-" + std::to_string(::getpid());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        return failErrno(error, "cannot write", temporary);
    }
    std::size_t done = 0;
    bool ok = true;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (ok && ::fsync(fd) != 0) {
        ok = false;
    }
    const int savedErrno = errno;
    ::close(fd);
    if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) {
        ok = false;
    }
    if (!ok) {
        errno = errno != 0 ? errno : savedErrno;
        failErrno(error, "cannot write", path);
        ::unlink(temporary.c_str());
    }
    return ok;
}

int removeStaleTemporaries(const std::string& path) {
    const auto slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    const std::string prefix =
        (slash == std::string::npos ? path : path.substr(slash + 1)) + ".tmp-";
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        return 0;
    }
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
            name.find_first_not_of("0123456789", prefix.size()) == std::string::npos) {
            stale.push_back(name);
        }
    }
    ::closedir(dir);
    int removed = 0;
    for (const auto& name : stale) {
        if (::unlink((folder + "/" + name).c_str()) == 0) {
            ++removed;
        }
    }
    return removed;
}

}  // namespace platform::sysext::paths
