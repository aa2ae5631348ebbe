#pragma once

#include <optional>
#include <string>

namespace platform::display {

// Whether a graphical program can open a window here. Qt's X11 platform
// aborts the process (SIGABRT) when DISPLAY names a server that does not
// answer, e.g. one left over in an ssh session; asked first, the program can
// say so plainly and end.
//
// Thread rules: callable from any thread; it opens and closes a connection of
// its own.
class DisplayAvailability {
public:
    // Nothing when a display can be used (an X server that accepts us, a
    // Wayland display, or a Qt platform chosen in QT_QPA_PLATFORM other than
    // xcb); else why not, e.g. "cannot connect to the X display \":9\"".
    static std::optional<std::string> problem();
};

}  // namespace platform::display
