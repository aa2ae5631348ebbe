/*
 * Installs extension bundles as <root>/<identifier> folders so that an interrupted manager leaves
 * something recoverable. stage copies a checked bundle into a hidden .staging- folder and checks
 * the copy again; commit moves any existing installation to .old-, renames the staged copy into
 * place and then deletes the old one; remove renames to .removing- before deleting. recover clears
 * staging and removing folders left behind and puts an .old- folder back when its installation is
 * missing. installed and installedBundle list and check what is in place. stopPoint pauses at
 * named points for the crash tests.
 */
#include "platform/sysext/daemon/extension_installer.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/log/log.h"
#include "platform/sysext/os_system_extension_error.h"
#include "platform/sysext/sysext_error.h"
#include "platform/sysext/sysext_paths.h"

namespace platform::sysext {

namespace {

namespace fs = std::filesystem;
const log::Logger logger("org.quorvane.sysextd", "install");

// Fault injection for the crash-safety tests: with ORVIK_SYSEXTD_STOP_AT=point
// the manager stops itself (SIGSTOP) there, so a test can SIGKILL it at that
// exact moment.
void stopPoint(const char* point) {
    const char* wanted = std::getenv("ORVIK_SYSEXTD_STOP_AT");
    if (wanted != nullptr && std::strcmp(wanted, point) == 0) {
        ::raise(SIGSTOP);
    }
}

bool copyFile(const std::string& from, const std::string& to, mode_t mode,
              foundation::Error* error) {
    // O_NOFOLLOW makes a source that is a link fail to open.
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) {
        fail(error, posixError(errno, "cannot read", from));
        return false;
    }
    // O_EXCL fails if the target exists; mode & 0755 drops setuid, setgid, sticky and group or
    // other write bits: 04777 becomes 0755, 0664 becomes 0644.
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 0755);
    if (out < 0) {
        fail(error, posixError(errno, "cannot create", to));
        ::close(in);
        return false;
    }
    // On the heap: copyTree() recurses once per folder level, and this may
    // be inlined into it.
    std::vector<char> buffer(64 * 1024);
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            fail(error, posixError(errno, "cannot read", from));
            ok = false;
            break;
        }
        if (n == 0) {
            break;
        }
        ssize_t done = 0;
        while (done < n) {
            const ssize_t w =
                ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) {
                continue;
            }
            // A write of zero bytes is also a failure, so the loop cannot spin.
            if (w <= 0) {
                fail(error, posixError(errno, "cannot write", to));
                ok = false;
                break;
            }
            done += w;
        }
        if (!ok) {
            break;
        }
    }
    // The contents are flushed to disk before the tree can be renamed into place.
    if (ok && ::fsync(out) != 0) {
        fail(error, posixError(errno, "cannot write", to));
        ok = false;
    }
    ::close(in);
    ::close(out);
    return ok;
}

// Copies a bundle tree: folders, regular files (mode bits within 0755) and
// symbolic links as links; anything else (devices, fifos, sockets) is refused.
bool copyTree(const std::string& from, const std::string& to, foundation::Error* error,
              bool* stoppedOnce) {
    // mkdir fails if to exists; the folder is created 0700 and opened to 0755 only once its whole
    // content is copied.
    if (::mkdir(to.c_str(), 0700) != 0) {
        fail(error, posixError(errno, "cannot create", to));
        return false;
    }
    DIR* dir = ::opendir(from.c_str());
    if (dir == nullptr) {
        fail(error, posixError(errno, "cannot read", from));
        return false;
    }
    // Names are collected and the stream closed before recursing, so no directory stream stays
    // open across levels.
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    ::closedir(dir);
    for (const auto& name : names) {
        const std::string source = from + "/" + name;
        const std::string target = to + "/" + name;
        struct stat st {};
        // lstat so that links are copied as links, not followed.
        if (::lstat(source.c_str(), &st) != 0) {
            fail(error, posixError(errno, "cannot read", source));
            return false;
        }
        if (S_ISDIR(st.st_mode)) {
            if (!copyTree(source, target, error, stoppedOnce)) {
                return false;
            }
        } else if (S_ISREG(st.st_mode)) {
            if (!copyFile(source, target, st.st_mode, error)) {
                return false;
            }
            // stoppedOnce is shared by every level, so the "copy" stop point fires once, after the
            // first regular file of the whole tree.
            if (!*stoppedOnce) {
                *stoppedOnce = true;
                stopPoint("copy");
            }
        } else if (S_ISLNK(st.st_mode)) {
            // readlink writes no terminating NUL; the string is cut to n bytes. The target is
            // copied as written, not resolved.
            std::string link(4096, '\0');  // on the heap, as above
            const ssize_t n = ::readlink(source.c_str(), link.data(), link.size() - 1);
            if (n >= 0) {
                link.resize(static_cast<std::size_t>(n));
            }
            if (n < 0 || ::symlink(link.c_str(), target.c_str()) != 0) {
                fail(error, posixError(errno, "cannot copy the link", source));
                return false;
            }
        } else {
            fail(error, {OSSystemExtensionErrorDomain, OSSystemExtensionErrorInstallFailed,
                         "the bundle holds a special file, " + source});
            return false;
        }
    }
    if (::chmod(to.c_str(), 0755) != 0) {
        fail(error, posixError(errno, "cannot set the mode of", to));
        return false;
    }
    return true;
}

void removeTree(const std::string& path) {
    std::error_code ec;
    // The error_code form does not throw; a failure is only logged and callers carry on.
    fs::remove_all(path, ec);
    if (ec) {
        logger.error("cannot remove %s: %s", path.c_str(), ec.message().c_str());
    }
}

bool exists(const std::string& path) {
    struct stat st {};
    // lstat: a dangling link still counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

ExtensionInstaller::ExtensionInstaller(std::string root) : root_(std::move(root)) {}

// Names look like root/.staging-com.example.cam-1234-1; counter_ grows on every try, so the loop
// ends at the first unused name.
std::string ExtensionInstaller::uniqueName(const char* prefix, const std::string& identifier) {
    for (;;) {
        std::string path = root_ + "/" + prefix + identifier + "-" + std::to_string(::getpid()) +
                           "-" + std::to_string(++counter_);
        if (!exists(path)) {
            return path;
        }
    }
}

void ExtensionInstaller::recover() {
    DIR* dir = ::opendir(root_.c_str());
    if (dir == nullptr) {
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    // Strips the two trailing dash-separated parts: ".old-com.example.cam-1234-7" with prefix
    // length 5 gives "com.example.cam-1234-7", then "com.example.cam-1234", then
    // "com.example.cam". Dashes inside the identifier survive.
    auto identifierOf = [](const std::string& name, std::size_t prefixLength) {
        // <prefix><identifier>-<pid>-<n>
        std::string rest = name.substr(prefixLength);
        for (int i = 0; i < 2; ++i) {
            const auto dash = rest.find_last_of('-');
            if (dash == std::string::npos) {
                return std::string();
            }
            rest.resize(dash);
        }
        return rest;
    };
    for (const auto& name : names) {
        const std::string path = root_ + "/" + name;
        // Staging and removing folders are never the only copy of an installation, so they are
        // deleted.
        if (name.rfind(".staging-", 0) == 0 || name.rfind(".removing-", 0) == 0) {
            logger.info("removing %s, left by an interrupted manager", path.c_str());
            removeTree(path);
        } else if (name.rfind(".old-", 0) == 0) {
            const std::string identifier = identifierOf(name, 5);
            const std::string target = root_ + "/" + identifier;
            // The old copy is restored only when nothing took its place; otherwise, or when no
            // valid identifier comes out of the name, it is deleted.
            if (paths::isValidIdentifier(identifier) && !exists(target) &&
                ::rename(path.c_str(), target.c_str()) == 0) {
                logger.error("restored %s, whose replacement was interrupted", identifier.c_str());
            } else {
                removeTree(path);
            }
        }
    }
}

std::map<std::string, CheckedBundle> ExtensionInstaller::installed() const {
    std::map<std::string, CheckedBundle> result;
    DIR* dir = ::opendir(root_.c_str());
    if (dir == nullptr) {
        return result;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        // Hidden names skip staging, old and removing folders.
        if (entry->d_name[0] != '.') {
            names.emplace_back(entry->d_name);
        }
    }
    ::closedir(dir);
    for (const auto& name : names) {
        // Damaged installations are logged and left out of the result.
        if (auto bundle = installedBundle(name)) {
            result.emplace(name, std::move(*bundle));
        }
    }
    return result;
}

std::optional<CheckedBundle> ExtensionInstaller::installedBundle(
    const std::string& identifier) const {
    // An invalid identifier is never turned into a path under root_.
    if (!paths::isValidIdentifier(identifier)) {
        return std::nullopt;
    }
    const std::string path = root_ + "/" + identifier;
    if (!exists(path)) {
        return std::nullopt;
    }
    foundation::Error error;
    auto bundle = ExtensionBundleCheck::check(path, identifier, &error);
    if (!bundle) {
        logger.error("the installation of %s is damaged and is ignored: %s", identifier.c_str(),
                     error.localizedDescription.c_str());
    }
    return bundle;
}

std::optional<std::string> ExtensionInstaller::stage(const CheckedBundle& source,
                                                     foundation::Error* error) {
    foundation::Error why;
    if (!paths::makeDirectories(root_, 0700, &why)) {
        sysext::fail(error, makeSystemExtensionError(OSSystemExtensionErrorInstallFailed,
                                                     "Cannot create the install folder: " +
                                                         why.localizedDescription + "."));
        return std::nullopt;
    }
    const std::string staged = uniqueName(".staging-", source.properties.bundleIdentifier);
    bool stopped = false;
    // A failed copy is removed, so the installed version stays as it was.
    if (!copyTree(source.properties.bundlePath, staged, &why, &stopped)) {
        removeTree(staged);
        sysext::fail(error, makeSystemExtensionError(
                                OSSystemExtensionErrorInstallFailed,
                                "Cannot install " + source.properties.bundleIdentifier + ": " +
                                    why.localizedDescription + ". Nothing installed was changed."));
        return std::nullopt;
    }
    // The copy must still be the bundle that was checked.
    foundation::Error recheck;
    // The source may change between its check and the copy, so the staged copy is checked itself:
    // what commit installs is what passed.
    if (!ExtensionBundleCheck::check(staged, source.properties.bundleIdentifier, &recheck)) {
        removeTree(staged);
        sysext::fail(error, makeSystemExtensionError(OSSystemExtensionErrorInstallFailed,
                                                     "The bundle changed while it was copied: " +
                                                         recheck.localizedDescription));
        return std::nullopt;
    }
    return staged;
}

bool ExtensionInstaller::commit(const std::string& identifier, const std::string& staged,
                                foundation::Error* error) {
    const std::string target = root_ + "/" + identifier;
    std::string old;
    if (exists(target)) {
        old = uniqueName(".old-", identifier);
        if (::rename(target.c_str(), old.c_str()) != 0) {
            sysext::fail(error,
                         makeSystemExtensionError(OSSystemExtensionErrorInstallFailed,
                                                  "Cannot move the installed " + identifier +
                                                      " aside: " + std::strerror(errno) + "."));
            removeTree(staged);
            return false;
        }
        // Between the two renames no installation sits at target; recover puts the .old- folder
        // back if the manager dies here.
        stopPoint("swap");
    }
    // If the staged copy cannot move in, the old installation is moved back.
    if (::rename(staged.c_str(), target.c_str()) != 0) {
        const std::string why = std::strerror(errno);
        if (!old.empty()) {
            ::rename(old.c_str(), target.c_str());
        }
        removeTree(staged);
        *error =
            makeSystemExtensionError(OSSystemExtensionErrorInstallFailed,
                                     "Cannot move " + identifier + " into place: " + why + ".");
        return false;
    }
    // The old installation is deleted only after the new one is in place.
    if (!old.empty()) {
        removeTree(old);
    }
    return true;
}

void ExtensionInstaller::discard(const std::string& staged) {
    removeTree(staged);
}

bool ExtensionInstaller::remove(const std::string& identifier, foundation::Error* error) {
    const std::string target = root_ + "/" + identifier;
    const std::string removing = uniqueName(".removing-", identifier);
    // Renaming first means a crash during deletion leaves a .removing- folder for recover, not a
    // half-deleted installation under its live name.
    if (::rename(target.c_str(), removing.c_str()) != 0) {
        *error =
            makeSystemExtensionError(OSSystemExtensionErrorUninstallFailed,
                                     "Cannot remove " + target + ": " + std::strerror(errno) + ".");
        return false;
    }
    removeTree(removing);
    return true;
}

}  // namespace platform::sysext
