#pragma once

// The camera hardware interface: what capture clients and feeders use to find
// cameras, read their properties, start their streams and exchange frames.
//
// Objects: the system object (1); a device for every device of every running
// provider; a stream for every stream of those devices. Device and stream
// identifiers are given out here, stay the same while the provider stays
// connected, and are never reused in this process. Every property address
// uses scope 'glob' and element 0.
//
// Asking the system for its devices ('dev#') looks at the providers folder
// again, so a camera appears once its extension runs and disappears once it
// ends. Once a provider's connection ends, its devices read
// kCMIODevicePropertyDeviceIsAlive as 0, every other call on its devices and
// streams fails with status::kNotConnected, and a sink queue obtained for one
// of its sink streams refuses every enqueue with status::kNotConnected. Calls block for at most a
// few seconds on a provider that does not answer (status::kTimedOut; 5 s, or
// CMIO_REQUEST_TIMEOUT_MS milliseconds when that is set).
//
// Thread rules: every function is callable from any thread.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/media/format_description.h"
#include "platform/media/simple_queue.h"
#include "platform/media/status.h"

namespace platform::cmio {

using CMIOObjectID = std::uint32_t;
using CMIODeviceID = CMIOObjectID;
using CMIOStreamID = CMIOObjectID;
using CMIOObjectPropertySelector = std::uint32_t;
using CMIOObjectPropertyScope = std::uint32_t;
using CMIOObjectPropertyElement = std::uint32_t;

struct CMIOObjectPropertyAddress {
    CMIOObjectPropertySelector mSelector;
    CMIOObjectPropertyScope mScope;
    CMIOObjectPropertyElement mElement;
};

constexpr std::uint32_t cmioFourCC(const char (&s)[5]) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[0])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[3]));
}

inline constexpr CMIOObjectID kCMIOObjectUnknown = 0;
inline constexpr CMIOObjectID kCMIOObjectSystemObject = 1;
inline constexpr CMIOObjectPropertyScope kCMIOObjectPropertyScopeGlobal = cmioFourCC("glob");
inline constexpr CMIOObjectPropertyElement kCMIOObjectPropertyElementMain = 0;

// System: list of CMIODeviceID.
inline constexpr CMIOObjectPropertySelector kCMIOHardwarePropertyDevices = cmioFourCC("dev#");
// Device or stream: name (CFStringRef).
inline constexpr CMIOObjectPropertySelector kCMIOObjectPropertyName = cmioFourCC("lnam");
// Device: the provider's manufacturer (CFStringRef).
inline constexpr CMIOObjectPropertySelector kCMIOObjectPropertyManufacturer = cmioFourCC("lmak");
// Device: unique identifier (CFStringRef).
inline constexpr CMIOObjectPropertySelector kCMIODevicePropertyDeviceUID = cmioFourCC("uid ");
// Device: model (CFStringRef).
inline constexpr CMIOObjectPropertySelector kCMIODevicePropertyModelUID = cmioFourCC("muid");
// Device: transport type (UInt32 four-character code).
inline constexpr CMIOObjectPropertySelector kCMIODevicePropertyTransportType = cmioFourCC("tran");
// Device: 1 while its provider is connected, else 0 (UInt32).
inline constexpr CMIOObjectPropertySelector kCMIODevicePropertyDeviceIsAlive = cmioFourCC("livn");
// Device: list of CMIOStreamID, in the provider's order.
inline constexpr CMIOObjectPropertySelector kCMIODevicePropertyStreams = cmioFourCC("stm#");
// Stream: 0 source, 1 sink (UInt32).
inline constexpr CMIOObjectPropertySelector kCMIOStreamPropertyDirection = cmioFourCC("sdir");
// Stream: frame duration of its format (media::CMTime).
inline constexpr CMIOObjectPropertySelector kCMIOStreamPropertyFrameDuration = cmioFourCC("frdr");
// Stream: the sink's buffer queue size (UInt32; 0 when not given).
inline constexpr CMIOObjectPropertySelector kCMIOStreamPropertySinkBufferQueueSize =
    cmioFourCC("sbqs");

// A string property's value: an 8-byte reference to immutable text that the
// library keeps for the life of the process, so nobody has to release it.
class CFString;
using CFStringRef = const CFString*;
std::string CFStringGetText(CFStringRef string);

OSStatus CMIOObjectGetPropertyDataSize(CMIOObjectID objectID,
                                       const CMIOObjectPropertyAddress* address,
                                       std::uint32_t qualifierDataSize, const void* qualifierData,
                                       std::uint32_t* dataSize);
// Writes at most dataSize bytes; for lists as many whole identifiers as fit.
OSStatus CMIOObjectGetPropertyData(CMIOObjectID objectID, const CMIOObjectPropertyAddress* address,
                                   std::uint32_t qualifierDataSize, const void* qualifierData,
                                   std::uint32_t dataSize, std::uint32_t* dataUsed, void* data);

using CMIODeviceStreamQueueAlteredProc = void (*)(CMIOStreamID streamID, void* token, void* refCon);

// The stream's buffer queue (the same queue on every call for one stream).
// Source stream: received frames land in it (capacity 6; a frame that finds
// it full is dropped and counted) and the proc runs after each one, on the
// library's thread. The proc may still run once after it was replaced by
// another call; only a completed CMIODeviceStopStream guarantees no more
// calls. Sink stream: each buffer the caller enqueues goes to the camera at
// once (on the enqueuing thread) and stays in the queue, counted, until the
// camera has taken it; the capacity is the stream's sink buffer queue size.
// Dequeuing takes a buffer back before the camera sees it. A buffer that is
// not of the stream's format is refused by the camera (its consume fails with
// what the stream takes) and leaves the queue as if taken.
OSStatus CMIOStreamCopyBufferQueue(CMIOStreamID streamID, CMIODeviceStreamQueueAlteredProc proc,
                                   void* refCon, media::CMSimpleQueueRef* queue);
// The stream's format (its first, the one its frames come in): pixel format
// and size.
OSStatus CMIOStreamCopyFormatDescription(CMIOStreamID streamID,
                                         media::CMVideoFormatDescriptionRef* format);
OSStatus CMIODeviceStartStream(CMIODeviceID deviceID, CMIOStreamID streamID);
OSStatus CMIODeviceStopStream(CMIODeviceID deviceID, CMIOStreamID streamID);

// Sink streams: the camera's notices that a buffer went out (sequence number,
// host time in nanoseconds); runs on the library's thread.
using CMIOScheduledOutputHandler =
    std::function<void(std::uint64_t sequenceNumber, std::uint64_t hostTimeInNanoseconds)>;
OSStatus CMIOStreamSetScheduledOutputHandler(CMIOStreamID streamID,
                                             CMIOScheduledOutputHandler handler);

struct CMIOStreamStatistics {
    std::uint64_t framesReceived = 0;           // source: frames that arrived
    std::uint64_t framesDroppedByQueue = 0;     // source: arrived to a full queue
    std::uint64_t framesDroppedByProvider = 0;  // source: the camera could not send them
    std::uint64_t mappingsCreated = 0;          // buffers mapped (each once)
    std::uint64_t framesRefused = 0;            // source: not of the stream's format
    std::uint64_t buffersSent = 0;              // sink: buffers the camera took
    std::uint64_t sequenceNumber = 0;           // sink: last sequence number given
};
OSStatus CMIOStreamGetStatistics(CMIOStreamID streamID, CMIOStreamStatistics* statistics);

// Why a camera's service refused this process or ended its connection, when
// it said so: refused at hello (status::kTooManyClients: it serves all the
// clients it can), or dropped (status::kClientDropped: this process stopped
// reading its frames). The most recent last; a few are kept.
struct CMIOConnectionEnd {
    std::string provider;                 // the provider's socket path
    std::vector<std::string> deviceUIDs;  // the devices it had published to us (none if refused)
    OSStatus status = kNoErr;
    std::string reason;  // the service's words, one line
};
std::vector<CMIOConnectionEnd> CMIOHardwareCopyConnectionEnds();

}  // namespace platform::cmio
