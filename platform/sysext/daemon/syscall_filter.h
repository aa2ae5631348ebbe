#pragma once

#include <linux/filter.h>

#include <string>
#include <vector>

#include "platform/foundation/error.h"

namespace platform::sysext {

// The seccomp filter every extension runs under: the calls a camera never
// needs and that widen the kernel's attack surface or reach past the
// sandbox, refused with an error (the process lives on), as desktop
// sandboxes do it:
//   tracing and other processes' memory (ptrace, process_vm_*), kernels and
//   modules (kexec_*, *_module), every mount call (mount, umount2,
//   pivot_root, chroot, the new mount API), new namespaces (unshare, setns,
//   clone with a CLONE_NEW* flag; clone3 reports ENOSYS so that the C
//   library falls back to clone, whose flags the filter can read), bpf,
//   perf_event_open, the kernel keyring (keyctl, add_key, request_key),
//   userfaultfd, personality other than the plain ones, file handles
//   (name_to_handle_at, open_by_handle_at), faking terminal input (ioctl
//   TIOCSTI, TIOCLINUX), clocks, swap, reboot, accounting, quotas, syslog,
//   I/O ports, modify_ldt, uselib, vhangup, and sockets of families other
//   than Unix, IPv4/6 and netlink.
//
// Built with libseccomp in prepare() (which allocates); install() only makes
// the one prctl call, so a child between fork and exec may call it.
//
// Thread rules: prepare() on any one thread; install() in the process that
// is to be filtered.
class SyscallFilter {
public:
    // False with *error when libseccomp fails to build the program.
    bool prepare(foundation::Error* error = nullptr);
    bool prepared() const { return !program_.empty(); }
    // Async-signal-safe. Needs no_new_privs (or CAP_SYS_ADMIN) set already.
    // False (errno set) when the kernel refused the program.
    bool install() const;

private:
    std::vector<sock_filter> program_;
};

}  // namespace platform::sysext
