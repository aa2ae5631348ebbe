#pragma once

#include <string>

#include "platform/foundation/atomic_file.h"
#include "platform/foundation/error.h"
#include "platform/foundation/xdg_paths.h"

namespace platform::sysext::paths {

// Where the extension manager keeps things (every folder is made 0700):
//   installRoot()      $XDG_DATA_HOME/orvik/SystemExtensions/<identifier>/
//                      (default ~/.local/share): one bundle per identifier
//   settingsPath()     $XDG_CONFIG_HOME/orvik/system-extensions.json
//                      (default ~/.config): approvals and developer mode
//   autostartPath()    $XDG_CONFIG_HOME/autostart/orvik-sysextd.desktop
//   logDirectory()     $XDG_STATE_HOME/orvik/sysext (default ~/.local/state):
//                      orvik-sysextd.log and <identifier>.log
//   socketPath()       <runtime>/sysextd.sock, lockPath() <runtime>/sysextd.lock
//   workDirectory(id)  <runtime>/extensions/<identifier>: the extension's
//                      working folder
// <runtime> is the camera service's runtime folder (runtime_dir.h).
// The XDG base folders and the file helpers live in foundation; the names
// here stay for the manager's parts.
inline std::string dataHome() {
    return foundation::dataHome();
}
inline std::string configHome() {
    return foundation::configHome();
}
inline std::string stateHome() {
    return foundation::stateHome();
}
std::string installRoot();
std::string settingsPath();
std::string autostartPath();
std::string logDirectory();
std::string runtimeDirectory();
std::string socketPath();
std::string lockPath();
std::string workDirectory(const std::string& identifier);

// A reverse-DNS bundle identifier, which is also a safe folder name: at
// least two non-empty labels of [A-Za-z0-9-] joined by single dots, at most
// 255 characters ("org.example.Camera"; not "single", "a_b.c" or "a..b").
bool isValidIdentifier(const std::string& identifier);

// This process's executable (/proc/self/exe) and its folder; empty when
// unknown.
std::string executablePath();
std::string executableDirectory();

// A regular file this process may execute.
bool isExecutableFile(const std::string& path);

// Another program of this project, found from where this process runs, first
// found:
//   1. beside this executable (the installed bin folder, or the build folder
//      of the manager and its prompt);
//   2. in the installed bin folder as seen from an installed application
//      bundle (<prefix>/lib/quorvane/<app>.app/Contents/MacOS -> <prefix>/bin);
//   3. at buildPath, only when this executable itself runs from the build
//      tree it was built in (an installed program never runs the build's);
//   4. on PATH.
// Empty when none is found.
std::string companionProgram(const std::string& name, const std::string& buildPath);

// An internal helper program of this project (cmake/internal_helper.cmake),
// first found:
//   1. beside this executable (the build tree, or a helper running another);
//   2. in the installed helper folder as seen from this executable, in the
//      installed bin folder or in an installed application bundle;
//   3. at buildPath, only when this executable itself runs from the build
//      tree it was built in.
// Never on PATH: a helper is not a command. Empty when none is found.
std::string helperProgram(const std::string& name, const std::string& buildPath);

inline bool makeDirectories(const std::string& path, unsigned mode,
                            foundation::Error* error = nullptr) {
    return foundation::makeDirectories(path, mode, error);
}
inline bool writeFileAtomically(const std::string& path, const std::string& content, unsigned mode,
                                foundation::Error* error = nullptr) {
    return foundation::writeFileAtomically(path, content, mode, error);
}
inline int removeStaleTemporaries(const std::string& path) {
    return foundation::removeStaleTemporaries(path);
}

}  // namespace platform::sysext::paths
