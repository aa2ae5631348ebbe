#pragma once

#include <functional>
#include <string>

#include "platform/capture-auth/av_media_type.h"

namespace platform::capture_auth {

// What the application's prompt is asked: may `applicationName` use the
// camera? The identifier is the main bundle's.
struct CaptureAccessPromptRequest {
    std::string applicationIdentifier;
    std::string applicationName;
    AVMediaType mediaType = AVMediaTypeVideo;
};

// The prompt's answer: true = Allow, false = Don't Allow. Call it once, from
// any thread (later calls are ignored). Dropping it uncalled counts as no
// answer: the request is denied and nothing is stored, so the next request
// asks again.
using CaptureAccessAnswer = std::function<void(bool granted)>;

// A prompt shows the question to the user (the host application's dialog
// with Allow / Don't Allow) and answers through `answer`, then or later.
// It is called on the main queue (platform::dispatch::mainQueue()), so it may
// open a window; it must not block waiting for the answer.
using CaptureAccessPrompt =
    std::function<void(const CaptureAccessPromptRequest& request, CaptureAccessAnswer answer)>;

// Registers the process's prompt; nullptr removes it. While a prompt is
// showing, further requests for the same media type wait for its answer
// instead of opening a second one.
//
// Thread rules: callable from any thread.
void setCaptureAccessPrompt(CaptureAccessPrompt prompt);

}  // namespace platform::capture_auth
