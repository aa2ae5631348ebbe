#include "platform/sysext/daemon/autostart_entry.h"

#include <unistd.h>

#include <cerrno>

#include "platform/sysext/sysext_error.h"
#include "platform/sysext/sysext_paths.h"

namespace platform::sysext {

bool AutostartEntry::remove(foundation::Error* error) {
    const std::string path = paths::autostartPath();
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return fail(error, posixError(errno, "cannot remove", path));
    }
    return true;
}

bool AutostartEntry::write(const std::string& executablePath, foundation::Error* error) {
    // Exec takes a quoted argument; quotes and backslashes are escaped.
    std::string quoted = "\"";
    for (const char c : executablePath) {
        if (c == '"' || c == '\\' || c == '`' || c == '$') {
            quoted += '\\';
        }
        quoted += c;
    }
    quoted += '"';
    // TryExec: once the manager is uninstalled, session managers skip the
    // entry instead of failing to run it at every login. A string value:
    // only the backslash needs escaping.
    std::string tryExec;
    for (const char c : executablePath) {
        tryExec += c;
        if (c == '\\') {
            tryExec += '\\';
        }
    }
    const std::string entry =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Orvik extension manager\n"
        "Comment=Runs the installed camera extensions\n"
        "TryExec=" +
        tryExec +
        "\n"
        "Exec=" +
        quoted +
        "\n"
        "NoDisplay=true\n"
        "X-GNOME-Autostart-enabled=true\n";
    return paths::writeFileAtomically(paths::autostartPath(), entry, 0644, error);
}

}  // namespace platform::sysext
