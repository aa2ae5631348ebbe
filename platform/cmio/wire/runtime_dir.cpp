#include "platform/cmio/wire/runtime_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace platform::cmio::wire {

namespace {

OSStatus ensureOwnDirectory(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        return status::kPermissionDenied;
    }
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
        return status::kPermissionDenied;
    }
    if ((st.st_mode & 0077) != 0 && ::chmod(path.c_str(), 0700) != 0) {
        return status::kPermissionDenied;
    }
    return kNoErr;
}

}  // namespace

std::string runtimeDirectory() {
    if (const char* dir = std::getenv("CMIO_RUNTIME_DIR"); dir != nullptr && *dir != '\0') {
        return dir;
    }
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && *xdg != '\0') {
        return std::string(xdg) + "/cmio";
    }
    return "/tmp/cmio-" + std::to_string(::getuid());
}

std::string providersDirectory() {
    return runtimeDirectory() + "/providers";
}

std::string providerSocketPath(const std::string& bundleIdentifier) {
    return providersDirectory() + "/" + bundleIdentifier + ".sock";
}

bool providersDirectoryIsTrusted() {
    for (const std::string& path : {runtimeDirectory(), providersDirectory()}) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
            (st.st_mode & 0077) != 0) {
            return false;
        }
    }
    return true;
}

OSStatus ensureProvidersDirectory() {
    const OSStatus status = ensureOwnDirectory(runtimeDirectory());
    if (status != kNoErr) {
        return status;
    }
    return ensureOwnDirectory(providersDirectory());
}

}  // namespace platform::cmio::wire
