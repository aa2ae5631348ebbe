#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>

namespace platform::sysext {

// Who may talk to the manager: only processes of the manager's own PID
// namespace that are none of its extensions nor their descendants. An
// extension must not be able to approve, replace or remove extensions.
//
// The peer is the pid SO_PEERCRED gave. Linux reports 0 for a peer in a PID
// namespace the manager cannot see into; a peer in a namespace below the
// manager's (a sandboxed extension) shows its outside pid, and its
// /proc/<pid>/ns/pid differs. In the fallback sandbox (no namespaces) the
// peer's ancestors and process group are compared with the supervised
// extensions'; a process that left both (setsid, then its parent ended) is
// not recognised there.
//
// Thread rules: none (reads /proc only).
class ExtensionPeerCheck {
public:
    // Why the peer is refused, or nothing when it may talk. `supervised`
    // maps the pids the manager started (each its process group's leader)
    // to their identifiers.
    static std::optional<std::string> refusal(pid_t peer,
                                              const std::map<pid_t, std::string>& supervised);
};

}  // namespace platform::sysext
