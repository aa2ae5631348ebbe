#pragma once

#include <cstdint>

namespace platform {

// Result of every platform call that can fail: 0 on success, a distinct
// negative code for each failure. Never thrown.
using OSStatus = std::int32_t;

inline constexpr OSStatus kNoErr = 0;

namespace status {
// media
inline constexpr OSStatus kInvalidArgument = -12780;
inline constexpr OSStatus kAllocationFailed = -12781;  // memfd/mmap/seal failed
inline constexpr OSStatus kPoolExhausted = -12782;     // pool reached its allocation threshold
inline constexpr OSStatus kUnsupportedPixelFormat = -12783;
inline constexpr OSStatus kQueueFull = -12784;
inline constexpr OSStatus kNoImageBuffer = -12785;
inline constexpr OSStatus kBufferNotLocked = -12786;
// camera service
inline constexpr OSStatus kUnknownObject = -12790;    // no such object identifier
inline constexpr OSStatus kUnknownProperty = -12791;  // selector not handled by the object
inline constexpr OSStatus kBadPropertySize = -12792;  // caller's buffer does not fit
inline constexpr OSStatus kNotConnected = -12793;     // the provider's connection is gone
inline constexpr OSStatus kRequestFailed = -12794;    // the provider answered with an error
inline constexpr OSStatus kWrongDirection = -12795;   // e.g. a source-only call on a sink stream
inline constexpr OSStatus kTimedOut = -12796;
inline constexpr OSStatus kPermissionDenied = -12797;
inline constexpr OSStatus kTooManyClients = -12798;  // the camera serves all the clients it can
inline constexpr OSStatus kClientDropped =
    -12799;  // the camera dropped a client that stopped reading
}  // namespace status

// Human-readable text for a status, for messages and logs.
const char* statusText(OSStatus status);

}  // namespace platform
