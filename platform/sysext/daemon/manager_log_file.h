#pragma once

#include <cstdint>
#include <string>

namespace platform::sysext {

// The manager's own log file, <logDirectory>/orvik-sysextd.log: whoever
// starts the manager (a client on demand, the autostart entry at login, a
// person in a terminal, the package's upgrade), its standard output and
// error end up in this one file, not in the session's or the terminal's.
//
// Rotation is by size, when the manager starts: a file past kRotateBytes is
// renamed to orvik-sysextd.log.old (replacing the previous one) first. A
// manager runs for a session at most, and one session's lines stay readable
// in one file.
class ManagerLogFile {
public:
    static constexpr std::int64_t kRotateBytes = 1024 * 1024;

    // Points standard output and error at the log file (made 0600, its
    // folder 0700). When standard error is a terminal, says once there where
    // the log went. False, with the reason in *why, if the file cannot be
    // opened; the standard streams stay as they were then.
    static bool redirectStandardStreams(std::string* why);

    static std::string path();
};

}  // namespace platform::sysext
