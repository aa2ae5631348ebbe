#pragma once

#include <functional>

#include "platform/capture-auth/av_authorization_status.h"
#include "platform/capture-auth/av_media_type.h"
#include "platform/capture-auth/capture_access_prompt.h"

namespace platform::capture_auth {

// Camera access for this application (identified by its main bundle's
// identifier), kept per user in the consent store
// $XDG_CONFIG_HOME/orvik/camera-access.json (default ~/.config); `orvik-ctl
// camera-access` lists, grants, denies and resets it.
//
// Thread rules: callable from any thread.
class AVCaptureDevice {
public:
    // The stored decision; notDetermined when there is none (or the store is
    // unreadable or corrupt: that is logged, and the file is left as it is
    // until a decision replaces it).
    static AVAuthorizationStatus authorizationStatusForMediaType(AVMediaType mediaType);

    // Answers from the store when the user has decided. Otherwise asks the
    // registered prompt (see capture_access_prompt.h), stores its answer and
    // completes with it. With no prompt registered the answer is false,
    // nothing is stored, and a log line says how to grant access
    // ("orvik-ctl camera-access grant <identifier>").
    //
    // completionHandler runs exactly once, on a private queue of this library
    // (never inside this call), so it may arrive on any thread.
    static void requestAccessForMediaType(AVMediaType mediaType,
                                          std::function<void(bool granted)> completionHandler);
};

}  // namespace platform::capture_auth
