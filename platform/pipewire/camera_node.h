#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <pipewire/pipewire.h>

#include "platform/media/sample_buffer.h"
#include "platform/pipewire/camera_node_description.h"
#include "platform/pipewire/consumer_mode_check.h"
#include "platform/pipewire/frame_writer.h"
#include "platform/pipewire/node_mode.h"
#include "platform/pipewire/pipewire_library.h"
#include "platform/pipewire/rate_thinner.h"

namespace platform::pipewire {

// One source stream as a PipeWire Video/Source node: a pw_stream that drives
// its own graph (the camera has the clock), offering the modes of
// NodeMode::offeredFor, each as a fixed format of its own with its frame
// rate and colour description (clients such as WebRTC accept only fixed
// formats, one pixel format and size per EnumFormat). The camera's own mode
// comes first: a consumer with no preference gets it. The first consumer
// fixes the mode for every consumer of the node (ConsumerModeCheck logs a
// later one that is served a mode it did not ask for).
//
// A consumer that asks for a mode the node does not offer finds no common
// format: PipeWire puts the link in error ("no more input formats") and the
// node never hears of it; that is all a producer can answer in PipeWire's
// negotiation. A V4L2 program through pw-v4l2 is given the nearest offered
// mode instead, as V4L2 drivers do. A format set on the node that is none
// of its modes (only a client that sets the port's format by hand can) is
// logged and left without buffers, so that link never starts.
//
// Frames: offer() keeps the newest frame while a consumer streams, and the
// PipeWire thread writes it into a free PipeWire buffer in the negotiated
// mode (FrameWriter: a copy at the camera's own mode, one libswscale pass
// otherwise); at half the camera's rate every other frame is passed over.
// When the consumers are behind a frame is skipped (below); the camera
// never waits.
//
// Buffers: one graph cycle per frame, as any camera node. A sent buffer is
// back in the node's free list a cycle later; that a consumer still holds
// it shows only in its busy count, and taking a buffer fails while the one
// at the head of the list is held (that one moves to the back), so the
// node looks once at each buffer: a frame goes into any free buffer. No
// free buffer means the consumers are behind: the frame is skipped
// (counted), and the next one looks again.
//
// Fresh frames for a slow consumer: a consumer that takes frames from its
// stream one by one gets the oldest first, so every frame it holds beyond
// the one it works on and the next only waits there and grows old. While
// the consumers hold two frames or more and have handed none back since
// the last frame went out, the node holds the next frames back (skipped,
// counted); the first frame after they hand one back goes. A consumer that hands
// nothing back until it has more frames (a look-ahead) looks the same:
// after three frames held back in a row one goes anyway, so it fills up
// at a quarter of the rate and then gets every frame. With several
// consumers the slowest sets the pace, as it does once it holds every
// buffer.
//
// Thread rules: connect(), disconnect() and deliver() run on the PipeWire
// loop's thread (or under its lock); offer(), isStreaming() and statistics()
// are callable from any thread.
class CameraNode {
public:
    struct Statistics {
        std::uint64_t framesOffered = 0;     // while a consumer streamed
        std::uint64_t framesSent = 0;        // written into a PipeWire buffer
        std::uint64_t framesSkipped = 0;     // the consumers are behind (none free, or held back)
        std::uint64_t framesSuperseded = 0;  // a newer frame came before the graph ran
        std::uint64_t framesConverted = 0;   // of framesSent, converted (not the camera's mode)
        std::uint64_t framesThinned = 0;     // passed over for a lower frame rate
        std::uint64_t bytesWritten = 0;
    };

    // Told on the PipeWire thread when consumers start or stop streaming.
    class Listener {
    public:
        virtual ~Listener() = default;
        virtual void nodeStreamingChanged(std::size_t index, bool streaming) = 0;
        // The node went while connected (another client destroyed it, or
        // PipeWire failed it): it is to be made again.
        virtual void nodeLost(std::size_t index) = 0;
    };

    CameraNode(const PipeWireLibrary& pw, std::size_t index, CameraNodeDescription description,
               Listener& listener);
    ~CameraNode();
    CameraNode(const CameraNode&) = delete;
    CameraNode& operator=(const CameraNode&) = delete;

    const CameraNodeDescription& description() const { return description_; }

    // Creates the node on this connection; false (logged) when PipeWire
    // refuses.
    bool connect(pw_core* core);
    // Removes the node; a streaming node reports that it stopped.
    void disconnect();
    // Writes the newest offered frame, if any, into the graph.
    void deliver();

    // Keeps the frame for the next deliver(), replacing one not yet written;
    // false (frame not kept) while nobody streams.
    bool offer(const media::CMSampleBufferRef& sample);
    bool isStreaming() const { return streaming_.load(std::memory_order_acquire); }
    Statistics statistics() const;

private:
    static void onStateChanged(void* data, pw_stream_state old, pw_stream_state state,
                               const char* error);
    static void onParamChanged(void* data, std::uint32_t id, const spa_pod* param);
    static void onProcess(void* data);
    static void onAddBuffer(void* data, pw_buffer* buffer);
    static void onRemoveBuffer(void* data, pw_buffer* buffer);

    void setStreaming(bool streaming);
    void formatChanged(const spa_pod* param);
    void writeFrame();
    // A free buffer for the next frame, or nullptr: the consumers are
    // behind (every buffer held, or nothing back since the last frame).
    pw_buffer* takeBuffer();
    // Buffers some consumer still holds (their busy count).
    std::size_t buffersHeld() const;

    const PipeWireLibrary& pw_;
    const std::size_t index_;
    const CameraNodeDescription description_;
    Listener& listener_;
    const std::vector<NodeMode> modes_;

    // PipeWire thread.
    pw_stream* stream_ = nullptr;
    spa_hook streamListener_{};
    std::int64_t frameInterval_ = 0;   // ns, the negotiated mode's
    std::vector<pw_buffer*> buffers_;  // agreed with the consumers
    std::size_t heldAfterSend_ = 0;  // buffers the consumers held once the last frame reached them
    int heldBack_ = 0;               // frames in a row held back for a consumer behind
    bool formatKnown_ = false;
    std::unique_ptr<FrameWriter> writer_;  // the negotiated mode's
    RateThinner thinner_;                  // to the negotiated mode's rate
    std::uint64_t sequence_ = 0;
    std::unique_ptr<ConsumerModeCheck> modeCheck_;  // logs consumers served another mode

    std::atomic<bool> streaming_{false};
    mutable std::mutex mutex_;  // guards pending_ and statistics_
    media::CMSampleBufferRef pending_;
    Statistics statistics_;
};

}  // namespace platform::pipewire
