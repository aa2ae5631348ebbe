#include "platform/sysext/daemon/extension_sandbox.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace platform::sysext {

namespace {

// Rights newer than the installed kernel headers.
constexpr std::uint64_t kRefer = 1ULL << 13;     // ABI 2
constexpr std::uint64_t kTruncate = 1ULL << 14;  // ABI 3
constexpr std::uint64_t kIoctlDev = 1ULL << 15;  // ABI 5

constexpr std::uint64_t kExecute = LANDLOCK_ACCESS_FS_EXECUTE;
constexpr std::uint64_t kReadFile = LANDLOCK_ACCESS_FS_READ_FILE;
constexpr std::uint64_t kReadDir = LANDLOCK_ACCESS_FS_READ_DIR;
constexpr std::uint64_t kWriteFile = LANDLOCK_ACCESS_FS_WRITE_FILE;
constexpr std::uint64_t kAbi1All = (1ULL << 13) - 1;

std::uint64_t handledFor(int abi) {
    std::uint64_t rights = kAbi1All;
    if (abi >= 2)
        rights |= kRefer;
    if (abi >= 3)
        rights |= kTruncate;
    if (abi >= 5)
        rights |= kIoctlDev;
    return rights;
}

struct RulesetAttr {  // the first field of struct landlock_ruleset_attr, in every ABI
    std::uint64_t handledAccessFs;
};

}  // namespace

int ExtensionSandbox::landlockAbi() {
    const long abi =
        ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return abi < 0 ? 0 : static_cast<int>(abi);
}

bool ExtensionSandbox::prepare(const Paths& paths, std::string* note, std::string* error) {
    ruleset_.reset();
    const int abi = landlockAbi();
    if (abi <= 0) {
        *note = std::string("Landlock is not available on this kernel (") + std::strerror(errno) +
                "): extensions run without its file-system rules";
        return true;
    }
    const std::uint64_t handled = handledFor(abi);
    RulesetAttr attr{handled};
    UniqueFD ruleset(
        static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0)));
    if (!ruleset) {
        *error = std::string("cannot create a Landlock rule set: ") + std::strerror(errno);
        return false;
    }
    const std::uint64_t readOnly = kExecute | kReadFile | kReadDir;
    const std::uint64_t writable =
        (handled & ~kExecute & ~(abi >= 5 ? kIoctlDev : 0)) | kReadFile | kReadDir;
    const std::uint64_t device = kReadFile | kWriteFile | (abi >= 3 ? kTruncate : 0);

    auto allow = [&](const std::string& path, std::uint64_t rights) -> bool {
        UniqueFD fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
        if (!fd) {
            return errno == ENOENT;  // a folder this system does not have
        }
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) {
            return false;
        }
        if (!S_ISDIR(st.st_mode)) {
            // Rights on a file may only be the ones that apply to files.
            rights &= kExecute | kReadFile | kWriteFile | (abi >= 3 ? kTruncate : 0) |
                      (abi >= 5 ? kIoctlDev : 0);
        }
        landlock_path_beneath_attr rule{};
        rule.allowed_access = rights & handled;
        rule.parent_fd = fd.get();
        if (::syscall(SYS_landlock_add_rule, ruleset.get(), LANDLOCK_RULE_PATH_BENEATH, &rule, 0) !=
            0) {
            *error = "cannot add the Landlock rule for " + path + ": " + std::strerror(errno);
            return false;
        }
        return true;
    };

    bool ok = allow(paths.installation, readOnly);
    for (const char* system :
         {"/usr", "/lib", "/lib32", "/lib64", "/bin", "/sbin", "/opt", "/etc", "/proc", "/sys"}) {
        ok = ok && allow(system, readOnly);
    }
    if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data == '/') {
        ok = ok && allow(std::string(data) + "/fonts", readOnly);
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
        ok = ok && allow(std::string(home) + "/.local/share/fonts", readOnly);
    }
    for (const auto& extra : paths.extraReadOnly) {
        ok = ok && allow(extra, readOnly);
    }
    ok = ok && allow(paths.workDirectory, writable) && allow(paths.providersDirectory, writable);
    for (const char* dev : {"/dev/null", "/dev/zero", "/dev/urandom"}) {
        ok = ok && allow(dev, device);
    }
    if (!ok) {
        if (error->empty()) {
            *error = std::string("cannot prepare the Landlock rules: ") + std::strerror(errno);
        }
        return false;
    }
    ruleset_ = std::move(ruleset);
    return true;
}

bool ExtensionSandbox::apply() const {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return false;
    }
    if (ruleset_ && ::syscall(SYS_landlock_restrict_self, ruleset_.get(), 0) != 0) {
        return false;
    }
    return true;
}

}  // namespace platform::sysext
