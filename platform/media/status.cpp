/*
 * Maps each OSStatus declared in status.h to a fixed English message for logs. The returned
 * pointers are string literals, so callers never free them and may keep them.
 */
#include "platform/media/status.h"

namespace platform {

const char* statusText(OSStatus status) {
    switch (status) {
        // kNoErr has its own text, so logging a successful result still prints a readable message.
        case kNoErr:
            return "no error";
        case status::kInvalidArgument:
            return "invalid argument";
        case status::kAllocationFailed:
            return "shared memory allocation failed";
        case status::kPoolExhausted:
            return "pixel buffer pool reached its allocation threshold";
        case status::kUnsupportedPixelFormat:
            return "unsupported pixel format";
        case status::kQueueFull:
            return "queue is full";
        case status::kNoImageBuffer:
            return "no image buffer";
        case status::kBufferNotLocked:
            return "pixel buffer is not locked";
        case status::kUnknownObject:
            return "unknown object";
        case status::kUnknownProperty:
            return "unknown property";
        case status::kBadPropertySize:
            return "bad property data size";
        case status::kNotConnected:
            return "not connected";
        case status::kRequestFailed:
            return "request failed";
        case status::kWrongDirection:
            return "wrong stream direction";
        case status::kTimedOut:
            return "timed out";
        case status::kPermissionDenied:
            return "permission denied";
        case status::kTooManyClients:
            return "the camera serves too many clients";
        case status::kClientDropped:
            return "the camera dropped this client: it stopped reading";
        // Any code without a case here, such as a positive value, gets this generic text rather
        // than a null pointer.
        default:
            return "unknown status";
    }
}

}  // namespace platform
