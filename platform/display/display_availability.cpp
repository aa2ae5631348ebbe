/*
 * Decides before Qt starts whether a window can be opened here. It reads QT_QPA_PLATFORM, DISPLAY
 * and WAYLAND_DISPLAY, and leaves the decision to Qt when another platform or a Wayland-only
 * session is in play. Otherwise it tries a real X connection and returns a sentence saying why
 * none is usable.
 */
#include "platform/display/display_availability.h"

#include <xcb/xcb.h>

#include <cstdlib>

namespace platform::display {

namespace {

// An unset variable and an empty one both read as "".
std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

bool xServerAnswers(const std::string& display) {
    // The connection is closed again at once, because only whether the server accepted it matters.
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    const bool ok = connection != nullptr && xcb_connection_has_error(connection) == 0;
    if (connection != nullptr) {
        xcb_disconnect(connection);
    }
    return ok;
}

}  // namespace

std::optional<std::string> DisplayAvailability::problem() {
    const std::string platform = variable("QT_QPA_PLATFORM");
    const std::string x11 = variable("DISPLAY");
    const std::string wayland = variable("WAYLAND_DISPLAY");
    // Another platform chosen by hand (offscreen, wayland, ...) is Qt's to
    // check; so is a Wayland session without X.
    if (!platform.empty() && platform.rfind("xcb", 0) != 0) {
        return std::nullopt;
    }
    // With DISPLAY unset, Wayland counts only when no platform was named, so QT_QPA_PLATFORM=xcb
    // with only WAYLAND_DISPLAY still reports "DISPLAY is unset".
    if (x11.empty()) {
        if (!wayland.empty() && platform.empty()) {
            return std::nullopt;
        }
        return std::string(wayland.empty() ? "DISPLAY and WAYLAND_DISPLAY are unset"
                                           : "DISPLAY is unset");
    }
    if (!xServerAnswers(x11)) {
        if (!wayland.empty() && platform.empty()) {
            return std::nullopt;  // Qt may take the Wayland display
        }
        return "cannot connect to the X display \"" + x11 + "\"";
    }
    return std::nullopt;
}

}  // namespace platform::display
