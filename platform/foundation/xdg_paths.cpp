/*
 * Works out the user's home folder and the XDG data, config and state folders from environment
 * variables. It falls back to the password database and to defaults under home.
 */
#include "platform/foundation/xdg_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace platform::foundation {

namespace {

// The variable when it holds an absolute path, else ~/<fallback>.
std::string xdgFolder(const char* variable, const char* fallback) {
    if (const char* value = std::getenv(variable); value != nullptr && *value == '/') {
        return value;
    }
    // An unset, empty or relative variable falls through to here. For example, XDG_CONFIG_HOME
    // unset with HOME=/home/u gives /home/u/.config.
    return homeDirectory() + "/" + fallback;
}

}  // namespace

std::string homeDirectory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
        return home;
    }
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
        return pw->pw_dir;
    }
    // The last resort, used when neither HOME nor the password entry gives a folder.
    return "/";
}

std::string dataHome() {
    return xdgFolder("XDG_DATA_HOME", ".local/share");
}

std::string configHome() {
    return xdgFolder("XDG_CONFIG_HOME", ".config");
}

std::string stateHome() {
    return xdgFolder("XDG_STATE_HOME", ".local/state");
}

}  // namespace platform::foundation
