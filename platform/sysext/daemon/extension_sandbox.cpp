/*
 * Chooses and sets up the sandbox that extension processes run in. prepare runs in the manager. It
 * builds a bwrap command line when namespacesOnce finds bwrap, the enter helper and working user
 * namespaces; otherwise it falls back to prepareWalls, which prepares the seccomp filter and opens
 * a Landlock rule set. exec runs in the forked child: it either execs that command line, or
 * applies the walls itself and execs the extension directly. The argv, rule set descriptor and
 * filter are kept in the object, so the child works from what prepare made before fork.
 */
#include "platform/sysext/daemon/extension_sandbox.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/sysext/daemon/bubblewrap_command.h"
#include "platform/sysext/sysext_error.h"
#include "platform/sysext/sysext_paths.h"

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
// Every ABI 1 file-system right is one of the low 13 bits, so this mask holds bits 0 to 12.
constexpr std::uint64_t kAbi1All = (1ULL << 13) - 1;

// Rights the rule set handles for a kernel ABI: e.g. abi 3 gives the ABI 1 rights plus kRefer and
// kTruncate, and abi 4 gives the same, since no branch tests for 4.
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

constexpr const char* kEnterProgram = "orvik-sysext-enter";

// An internal helper (paths::helperProgram); where it is missing, the
// path beside the manager, for the message that says so.
std::string enterProgram() {
    // The path beside the manager is still returned when the helper is not found, so that the
    // access() check in namespacesOnce fails on it and the note names a path.
    std::string found = paths::helperProgram(kEnterProgram, {});
    return found.empty() ? paths::executableDirectory() + "/" + kEnterProgram : found;
}

// Whether namespaces can be had in this process, found out once: bwrap's
// path when they can, else empty with *why (what is missing, for a note).
std::string namespacesOnce(const std::string& enter, std::string* why) {
    // The statics cache the outcome for the life of the process, so BubblewrapCommand::find and
    // probe run at most once; later calls ignore enter and return the first answer.
    static bool probed = false;
    static std::string bwrap;
    static std::string reason;
    if (!probed) {
        probed = true;
        bwrap = BubblewrapCommand::find();
        if (bwrap.empty()) {
            reason = "bwrap (bubblewrap) is not installed";
        } else if (::access(enter.c_str(), X_OK) != 0) {
            reason = enter + " is missing";
            bwrap.clear();
        } else if (foundation::Error failure; !BubblewrapCommand::probe(bwrap, enter, &failure)) {
            reason = "user namespaces are not available (" + failure.localizedDescription + ")";
            bwrap.clear();
        }
    }
    *why = reason;
    return bwrap;
}

}  // namespace

int ExtensionSandbox::landlockAbi() {
    const long abi =
        ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    // A negative result means no usable Landlock and becomes 0; errno is left for the caller's
    // message.
    return abi < 0 ? 0 : static_cast<int>(abi);
}

// command_ and commandArgv_ are emptied first, so a prepare that ends in the fallback leaves
// usesNamespaces false.
bool ExtensionSandbox::prepare(const Paths& paths, std::string* note, foundation::Error* error) {
    command_.clear();
    commandArgv_.clear();
    executable_ = paths.executable;
    std::string why;
    std::string bwrap;
    // ORVIK_SYSEXTD_SANDBOX=walls skips the namespace probe entirely; any other value, or none,
    // lets namespacesOnce decide.
    const char* choice = std::getenv("ORVIK_SYSEXTD_SANDBOX");
    if (choice != nullptr && std::strcmp(choice, "walls") == 0) {
        why = "ORVIK_SYSEXTD_SANDBOX=walls";
    } else {
        bwrap = namespacesOnce(enterProgram(), &why);
    }
    // An empty bwrap path means the fallback; it fails only when prepareWalls does, and otherwise
    // the reason for the fallback becomes the note.
    if (bwrap.empty()) {
        std::string wallsNote;
        if (!prepareWalls(paths, &wallsNote, error)) {
            return false;
        }
        *note = "extensions run without their own namespaces (" + why +
                "): only no_new_privs, Landlock and seccomp contain them";
        if (!wallsNote.empty()) {
            *note += "; " + wallsNote;
        }
        return true;
    }
    // bwrap binds only what exists (the room is made by the launcher).
    if (!paths::makeDirectories(paths.providersDirectory, 0700, error)) {
        return false;
    }
    BubblewrapCommand::Mounts mounts;
    mounts.installation = paths.installation;
    mounts.workDirectory = paths.workDirectory;
    mounts.providersDirectory = paths.providersDirectory;
    mounts.extraReadOnly = paths.extraReadOnly;
    mounts.enterProgram = enterProgram();
    mounts.enterArguments = paths.enterArguments;
    mounts.folderMiB = paths.folderMiB;
    command_ = BubblewrapCommand::build(bwrap, mounts, paths.executable);
    // commandArgv_ points into command_'s strings, so command_ must not change after this; the
    // trailing nullptr ends the argv that execve takes.
    for (auto& arg : command_) {
        commandArgv_.push_back(arg.data());
    }
    commandArgv_.push_back(nullptr);
    return true;
}

bool ExtensionSandbox::prepareWalls(const Paths& paths, std::string* note,
                                    foundation::Error* error) {
    // Dropping the old rule set first means a kernel without Landlock, or a failure below, leaves
    // ruleset_ empty and never stale.
    ruleset_.reset();
    executable_ = paths.executable;
    if (!filter_.prepare(error)) {
        return false;
    }
    const int abi = landlockAbi();
    // ruleset_ stays empty here, which applyWalls reads as no file-system rules; the seccomp
    // filter prepared above still applies.
    if (abi <= 0) {
        *note = std::string("Landlock is not available on this kernel (") + std::strerror(errno) +
                "): extensions run without its file-system rules";
        return true;
    }
    // The rule set handles every right this ABI knows, so any right that no rule below grants is
    // denied everywhere.
    const std::uint64_t handled = handledFor(abi);
    RulesetAttr attr{handled};
    UniqueFD ruleset(
        static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0)));
    if (!ruleset) {
        return fail(error,
                    {foundation::kPosixErrorDomain, errno,
                     std::string("cannot create a Landlock rule set: ") + std::strerror(errno)});
    }
    const std::uint64_t readOnly = kExecute | kReadFile | kReadDir;
    // The working folder gets every handled right except executing (and, on ABI 5, device ioctls),
    // plus reading: writing, truncating, and making and removing entries there.
    const std::uint64_t writable =
        (handled & ~kExecute & ~(abi >= 5 ? kIoctlDev : 0)) | kReadFile | kReadDir;
    const std::uint64_t device = kReadFile | kWriteFile | (abi >= 3 ? kTruncate : 0);

    bool described = false;  // a rule that failed said why
    // Opens path with O_PATH, which is enough to name it in a rule, and adds one path-beneath
    // rule; a missing path counts as success, any other failure returns false.
    auto allow = [&](const std::string& path, std::uint64_t rights) -> bool {
        UniqueFD fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
        if (!fd) {
            return errno == ENOENT;  // a folder this system does not have
        }
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) {
            return false;
        }
        // Landlock rejects directory-only rights on a rule whose parent is a file, so the /dev
        // entries and other files keep only the file rights of this mask.
        if (!S_ISDIR(st.st_mode)) {
            // Rights on a file may only be the ones that apply to files.
            rights &= kExecute | kReadFile | kWriteFile | (abi >= 3 ? kTruncate : 0) |
                      (abi >= 5 ? kIoctlDev : 0);
        }
        landlock_path_beneath_attr rule{};
        // Masking with handled drops rights outside this kernel's handled set, which
        // landlock_add_rule would reject.
        rule.allowed_access = rights & handled;
        rule.parent_fd = fd.get();
        if (::syscall(SYS_landlock_add_rule, ruleset.get(), LANDLOCK_RULE_PATH_BENEATH, &rule, 0) !=
            0) {
            described = true;
            return fail(error, posixError(errno, "cannot add the Landlock rule for", path));
        }
        return true;
    };

    // The ok && chain stops at the first failing rule, so error and described concern that one.
    bool ok = allow(paths.installation, readOnly);
    for (const char* system :
         {"/usr", "/lib", "/lib32", "/lib64", "/bin", "/sbin", "/opt", "/etc", "/proc", "/sys"}) {
        ok = ok && allow(system, readOnly);
    }
    // Only absolute values are used; XDG_DATA_HOME wins, and HOME's .local/share/fonts is tried
    // only when XDG_DATA_HOME is unset or relative.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data == '/') {
        ok = ok && allow(std::string(data) + "/fonts", readOnly);
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
        ok = ok && allow(std::string(home) + "/.local/share/fonts", readOnly);
    }
    for (const auto& extra : paths.extraReadOnly) {
        ok = ok && allow(extra, readOnly);
    }
    // Its room holds sockets and claims, which are empty files: nothing in
    // it can be written to, so it cannot fill the runtime folder.
    const std::uint64_t room = LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_REG |
                               LANDLOCK_ACCESS_FS_REMOVE_FILE | kReadFile | kReadDir |
                               (abi >= 2 ? kRefer : 0);
    ok = ok && allow(paths.workDirectory, writable) && allow(paths.providersDirectory, room);
    for (const char* dev : {"/dev/null", "/dev/zero", "/dev/urandom"}) {
        ok = ok && allow(dev, device);
    }
    if (!ok) {
        // A failure in open or fstat set no error yet, so one is built from errno here; a
        // landlock_add_rule failure already set its own.
        if (!described) {
            fail(error,
                 {foundation::kPosixErrorDomain, errno,
                  std::string("cannot prepare the Landlock rules: ") + std::strerror(errno)});
        }
        return false;
    }
    // Only a complete rule set is kept for applyWalls.
    ruleset_ = std::move(ruleset);
    return true;
}

bool ExtensionSandbox::applyWalls() const {
    // no_new_privs comes first because landlock_restrict_self and an unprivileged seccomp filter
    // both require it.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return false;
    }
    // An empty ruleset_ (no Landlock on this kernel) skips this step instead of failing.
    if (ruleset_ && ::syscall(SYS_landlock_restrict_self, ruleset_.get(), 0) != 0) {
        return false;
    }
    return filter_.install();
}

void ExtensionSandbox::exec(char* const envp[]) const {
    // Without a bwrap command the child contains itself, then runs the extension with only its
    // path as argv.
    if (command_.empty()) {
        if (!applyWalls()) {
            return;
        }
        char* argv[] = {const_cast<char*>(executable_.c_str()), nullptr};
        ::execve(argv[0], argv, envp);
        return;
    }
    // bwrap and the namespace's init stay through the group's SIGTERM;
    // orvik-sysext-enter restores it for the extension.
    ::signal(SIGTERM, SIG_IGN);
    ::execve(commandArgv_[0], commandArgv_.data(), envp);
}

}  // namespace platform::sysext
