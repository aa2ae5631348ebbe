#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/media/unique_fd.h"
#include "platform/sysext/daemon/syscall_filter.h"

namespace platform::sysext {

// The sandbox every extension runs in. Two rings:
//
// Namespaces (where unprivileged user namespaces and bubblewrap are there):
// the extension starts under bwrap in its own user, mount, PID, IPC, UTS,
// network and cgroup namespaces, the user's own uid and gid mapped to
// themselves (so SO_PEERCRED between the extension and its capture clients
// still shows the one uid), with no capabilities. Its file system holds only
//   read-only: /usr and the /bin, /lib... links or folders, of /etc what the
//       loader, fontconfig and user lookups read, the font cache, the
//       installation, and orvik-sysext-enter;
//   read-write: its room of the providers folder (providersDirectory: its
//       camera sockets, nothing of another camera's); no PipeWire socket:
//       the camera gate publishes its nodes from outside;
//   its own /proc and /dev; its working folder and /tmp, each a tmpfs of
//       its own of folderMiB (what it writes there lasts one run).
// Not the runtime folder's other entries (the manager's socket and lock),
// not $HOME. Its own network namespace has no network and no abstract
// sockets of the outside; its PID namespace shows no process to signal.
// --die-with-parent ends it with bwrap. Inside, orvik-sysext-enter adds the
// walls below and runs the extension.
//
// Walls (inside the namespaces, or alone as the fallback): PR_SET_NO_NEW_PRIVS,
// a Landlock rule set that handles every file-system right the kernel knows
// and allows
//   read + execute: the installation, the system's programs and libraries
//       (/usr, /lib, /lib64, /bin, /sbin, /opt), /etc, fonts (system and
//       $XDG_DATA_HOME/fonts), /proc and /sys (the loader and sanitizers read
//       them);
//   read + write + make sockets: the working folder;
//   make sockets and empty files, remove them, read: its room;
//   read + write: /dev/null, /dev/zero, /dev/urandom;
// and the seccomp filter of syscall_filter.h.
//
// The fallback (Landlock, no_new_privs and seccomp only) is taken when user
// namespaces cannot be made, bwrap or orvik-sysext-enter is missing, or
// ORVIK_SYSEXTD_SANDBOX=walls asks for it; prepare() then says why in *note
// (the manager logs it once). Where the kernel lacks Landlock, the note says
// so and the other walls remain.
//
// Stopping: the manager signals the process group it made. bwrap and its
// PID namespace's init ignore SIGTERM (so that they stay until the extension
// has ended and pass its exit status on); orvik-sysext-enter gives the
// extension the default SIGTERM back and says so on the ready pipe; before
// that the manager stops it with SIGKILL (extension_launcher.h). SIGKILL
// ends all of them.
//
// Thread rules: prepare() in the manager (it allocates, may run a probe
// once per process); exec() and applyWalls() only in the child between
// fork and exec (async-signal-safe).
class ExtensionSandbox {
public:
    struct Paths {
        std::string installation;
        std::string workDirectory;
        std::string providersDirectory;
        std::vector<std::string> extraReadOnly;
        // The program to run; with the namespaces it runs through bwrap and
        // orvik-sysext-enter.
        std::string executable;
        // With the namespaces: the size of its working folder and /tmp (each
        // a tmpfs of its own), and what orvik-sysext-enter is told besides
        // the paths (limits, the ready pipe).
        std::uint64_t folderMiB = 64;
        std::vector<std::string> enterArguments;
    };

    // The kernel's Landlock ABI version, 0 when there is none.
    static int landlockAbi();

    // False (with error) only when a wall that the system offers could not
    // be made. *note tells what the system does not offer, for the log.
    bool prepare(const Paths& paths, std::string* note, foundation::Error* error = nullptr);
    // Only the walls (Landlock, seccomp), for the fallback and for
    // orvik-sysext-enter inside the namespaces.
    bool prepareWalls(const Paths& paths, std::string* note, foundation::Error* error = nullptr);

    bool usesNamespaces() const { return !command_.empty(); }

    // In the child: runs paths.executable sandboxed with envp. Returns only
    // when that failed (errno set).
    void exec(char* const envp[]) const;
    // In the child: no_new_privs, Landlock, seccomp. False (errno set) when
    // a step failed.
    bool applyWalls() const;

private:
    UniqueFD ruleset_;
    SyscallFilter filter_;
    std::string executable_;
    std::vector<std::string> command_;  // bwrap's command line, empty in the fallback
    std::vector<char*> commandArgv_;
};

}  // namespace platform::sysext
