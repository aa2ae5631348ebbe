#include "platform/sysext/daemon/syscall_filter.h"

#include <fcntl.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/media/unique_fd.h"
#include "platform/sysext/os_system_extension_error.h"
#include "platform/sysext/sysext_error.h"

namespace platform::sysext {

namespace {

// libseccomp's SCMP_A0..5 macros build C99 compound literals.
scmp_arg_cmp argument(unsigned int index, scmp_compare op, scmp_datum_t a, scmp_datum_t b = 0) {
    return scmp_arg_cmp{index, op, a, b};
}

struct ContextFree {
    void operator()(scmp_filter_ctx ctx) const { seccomp_release(ctx); }
};
using Context = std::unique_ptr<void, ContextFree>;

constexpr const char* kRefused[] = {
    // other processes and the kernel itself
    "ptrace", "process_vm_readv", "process_vm_writev", "kexec_load", "kexec_file_load",
    "init_module", "finit_module", "delete_module", "bpf", "perf_event_open", "userfaultfd",
    "lookup_dcookie", "iopl", "ioperm", "modify_ldt", "uselib", "acct", "quotactl", "syslog",
    "reboot", "swapon", "swapoff", "vhangup", "nfsservctl",
    // the key ring
    "keyctl", "add_key", "request_key",
    // mounts and namespaces: the sandbox's view stays as it was made
    "mount", "umount", "umount2", "pivot_root", "chroot", "open_tree", "move_mount", "fsopen",
    "fsconfig", "fsmount", "fspick", "mount_setattr", "unshare", "setns",
    // files by handle reach past any mount
    "name_to_handle_at", "open_by_handle_at",
    // the system's clocks
    "settimeofday", "stime", "clock_settime", "clock_adjtime", "adjtimex"};

constexpr unsigned long kNewNamespaceFlags = CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS |
                                             CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID |
                                             CLONE_NEWNET | 0x00000080UL /* CLONE_NEWTIME */;

// personality(2) flags (sys/personality.h) that change the address space.
constexpr unsigned long kRefusedPersonalityFlags[] = {0x0020000 /* UNAME26 */,
                                                      0x0040000 /* ADDR_NO_RANDOMIZE */,
                                                      0x0080000 /* FDPIC_FUNCPTRS */,
                                                      0x0100000 /* MMAP_PAGE_ZERO */,
                                                      0x0200000 /* ADDR_COMPAT_LAYOUT */,
                                                      0x0400000 /* READ_IMPLIES_EXEC */,
                                                      0x0800000 /* ADDR_LIMIT_32BIT */,
                                                      0x8000000 /* ADDR_LIMIT_3GB */};

// Above every address family the kernel knows today.
constexpr int kFamilyLimit = 64;

}  // namespace

bool SyscallFilter::prepare(foundation::Error* error) {
    program_.clear();
    Context ctx(seccomp_init(SCMP_ACT_ALLOW));
    if (!ctx) {
        return fail(error, {OSSystemExtensionErrorDomain, OSSystemExtensionErrorLaunchFailed,
                            "cannot start a seccomp filter"});
    }
    const std::uint32_t refuse = SCMP_ACT_ERRNO(EPERM);
    int rc = 0;
    auto add = [&](std::uint32_t action, const char* name, unsigned count,
                   const scmp_arg_cmp* args) {
        const int nr = seccomp_syscall_resolve_name(name);
        if (nr == __NR_SCMP_ERROR || rc != 0) {
            return;  // not a call of this architecture
        }
        rc = seccomp_rule_add_array(ctx.get(), action, nr, count, args);
        if (rc != 0) {
            fail(error, {foundation::kPosixErrorDomain, -rc,
                         std::string("cannot add the seccomp rule for ") + name + ": " +
                             std::strerror(-rc)});
        }
    };
    for (const char* name : kRefused) {
        add(refuse, name, 0, nullptr);
    }
    // New namespaces through clone; clone3 passes its flags in memory the
    // filter cannot read, so it is made to look absent.
    for (unsigned long flag = 1; flag != 0 && flag <= kNewNamespaceFlags; flag <<= 1) {
        if ((flag & kNewNamespaceFlags) == 0) {
            continue;
        }
        const scmp_arg_cmp hasFlag = argument(0, SCMP_CMP_MASKED_EQ, flag, flag);
        add(refuse, "clone", 1, &hasFlag);
    }
    add(SCMP_ACT_ERRNO(ENOSYS), "clone3", 0, nullptr);
    // Faking input on a terminal the extension was started from.
    for (unsigned long request :
         {static_cast<unsigned long>(TIOCSTI), static_cast<unsigned long>(TIOCLINUX)}) {
        const scmp_arg_cmp is = argument(1, SCMP_CMP_MASKED_EQ, 0xffffffffUL, request);
        add(refuse, "ioctl", 1, &is);
    }
    // personality: no flag that weakens the address space (no fixed
    // layout, no executable reads, no page zero). Real values never have
    // bit 31 set, the query (0xffffffff) has: it stays allowed.
    for (unsigned long flag : kRefusedPersonalityFlags) {
        const scmp_arg_cmp has = argument(0, SCMP_CMP_MASKED_EQ, flag | 0x80000000UL, flag);
        add(refuse, "personality", 1, &has);
    }
    // Socket families other than Unix, IPv4/6 (the sandbox has no network
    // anyway) and netlink look unsupported.
    for (int family = 0; family < kFamilyLimit; ++family) {
        if (family == AF_UNIX || family == AF_INET || family == AF_INET6 || family == AF_NETLINK) {
            continue;
        }
        const scmp_arg_cmp is = argument(0, SCMP_CMP_EQ, static_cast<scmp_datum_t>(family));
        add(SCMP_ACT_ERRNO(EAFNOSUPPORT), "socket", 1, &is);
    }
    {
        const scmp_arg_cmp above =
            argument(0, SCMP_CMP_GE, static_cast<scmp_datum_t>(kFamilyLimit));
        add(SCMP_ACT_ERRNO(EAFNOSUPPORT), "socket", 1, &above);
    }
    if (rc != 0) {
        return false;
    }
    // The compiled program, read back from a memfd.
    UniqueFD out(::memfd_create("orvik-seccomp", MFD_CLOEXEC));
    if (!out) {
        return fail(error, {foundation::kPosixErrorDomain, errno,
                            std::string("cannot make a memfd: ") + std::strerror(errno)});
    }
    rc = seccomp_export_bpf(ctx.get(), out.get());
    struct stat st {};
    if (rc != 0 || ::fstat(out.get(), &st) != 0 || st.st_size <= 0 ||
        st.st_size % static_cast<off_t>(sizeof(sock_filter)) != 0) {
        return fail(error, {OSSystemExtensionErrorDomain, OSSystemExtensionErrorLaunchFailed,
                            "cannot compile the seccomp filter"});
    }
    std::vector<sock_filter> program(static_cast<std::size_t>(st.st_size) / sizeof(sock_filter));
    if (::pread(out.get(), program.data(), static_cast<std::size_t>(st.st_size), 0) != st.st_size) {
        return fail(error, {OSSystemExtensionErrorDomain, OSSystemExtensionErrorLaunchFailed,
                            "cannot read the compiled seccomp filter back"});
    }
    program_ = std::move(program);
    return true;
}

bool SyscallFilter::install() const {
    if (program_.empty()) {
        errno = EINVAL;
        return false;
    }
    sock_fprog prog{};
    prog.len = static_cast<unsigned short>(program_.size());
    prog.filter = const_cast<sock_filter*>(program_.data());
    return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) == 0;
}

}  // namespace platform::sysext
