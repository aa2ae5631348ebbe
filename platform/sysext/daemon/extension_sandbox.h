#pragma once

#include <string>
#include <vector>

#include "platform/media/unique_fd.h"

namespace platform::sysext {

// The sandbox every extension runs in: PR_SET_NO_NEW_PRIVS, then a Landlock
// rule set that handles every file-system right the kernel knows and allows
//   read + execute: the extension's installation, the system's programs and
//       libraries (/usr, /lib, /lib64, /bin, /sbin, /opt), /etc (loader
//       cache, locale, fonts config), fonts (system and $XDG_DATA_HOME/fonts),
//       /proc and /sys (the loader and sanitizers read them);
//   read + write + make sockets: its working folder and the camera service's
//       providers folder (where it publishes its socket);
//   read + write: /dev/null, /dev/zero, /dev/urandom.
// Nothing else: not the user's home, not the manager's socket folder.
//
// The rule set is built in the manager (prepare()), the child only calls
// apply() between fork and exec: no allocation there.
//
// Where the kernel lacks Landlock, prepare() says so in *note (the manager
// logs it once) and apply() sets only no-new-privileges.
class ExtensionSandbox {
public:
    struct Paths {
        std::string installation;
        std::string workDirectory;
        std::string providersDirectory;
        std::vector<std::string> extraReadOnly;
    };

    // The kernel's Landlock ABI version, 0 when there is none.
    static int landlockAbi();

    // False (with *error) only when Landlock exists and the rule set could
    // not be made.
    bool prepare(const Paths& paths, std::string* note, std::string* error);
    // In the child: async-signal-safe. False when a step failed.
    bool apply() const;

private:
    UniqueFD ruleset_;
};

}  // namespace platform::sysext
