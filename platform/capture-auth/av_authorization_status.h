#pragma once

namespace platform::capture_auth {

// The user's decision on an application's access to a kind of capture device.
// restricted is never stored by this platform (no policy layer); it exists so
// callers can handle every value the platform defines.
enum class AVAuthorizationStatus {
    notDetermined = 0,
    restricted = 1,
    denied = 2,
    authorized = 3,
};

}  // namespace platform::capture_auth
