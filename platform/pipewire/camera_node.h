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
// fixes the mode for every consumer of the node.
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
// otherwise); at half the camera's rate every other frame is passed over. No
// free buffer means the consumers are behind: the frame waits (below), the
// camera never does.
//
// Buffers: a sent buffer is back in the node's free list a cycle later;
// that a consumer still holds it shows only in its busy count, and taking
// a buffer fails while the one at the head of the list is held (that one
// moves to the back). One look thus gets past one held buffer, so a driver
// that looked once per frame could stay short of the buffers a slow
// consumer has long handed back, skipping frames. After each frame the
// node therefore takes up to two free buffers ahead for the next frames;
// when it finds fewer, it runs one cycle without a frame half a frame
// later (a return cycle) and looks again. With enough free buffers no
// extra cycle runs. A frame that found no free buffer waits for the
// return cycles instead of being skipped at once, and is skipped when a
// newer one comes. (A consumer that hands back several buffers at once
// can lose frames in its own stream, which takes them back one per frame
// it gets and drops a frame that comes in one still queued there; the
// node cannot see that.)
//
// Thread rules: connect(), disconnect() and deliver() run on the PipeWire
// loop's thread (or under its lock); offer(), isStreaming() and statistics()
// are callable from any thread.
class CameraNode {
public:
    struct Statistics {
        std::uint64_t framesOffered = 0;     // while a consumer streamed
        std::uint64_t framesSent = 0;        // written into a PipeWire buffer
        std::uint64_t framesSkipped = 0;     // no free buffer: the consumers are behind
        std::uint64_t framesSuperseded = 0;  // a newer frame came before the graph ran
        std::uint64_t framesDelayed = 0;     // sent in a return cycle, a free buffer awaited
        std::uint64_t returnCycles = 0;      // cycles run without a frame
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

    // Creates the node on this connection (its return cycles are timed on
    // `loop`, the connection's); false (logged) when PipeWire refuses.
    bool connect(pw_core* core, pw_loop* loop);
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
    static void onReturnTimer(void* data, std::uint64_t expirations);
    static void onAddBuffer(void* data, pw_buffer* buffer);
    static void onRemoveBuffer(void* data, pw_buffer* buffer);

    void setStreaming(bool streaming);
    void formatChanged(const spa_pod* param);
    void writeFrame();
    // A free buffer for a frame: a spare, else one from the stream; nullptr
    // when the consumers have them all.
    pw_buffer* takeBuffer();
    // Takes free buffers ahead; with too few, arms a return cycle half a
    // frame from now (driver only).
    void keepSpares();

    const PipeWireLibrary& pw_;
    const std::size_t index_;
    const CameraNodeDescription description_;
    Listener& listener_;
    const std::vector<NodeMode> modes_;

    // PipeWire thread.
    pw_stream* stream_ = nullptr;
    spa_hook streamListener_{};
    pw_loop* loop_ = nullptr;
    spa_source* returnTimer_ = nullptr;
    std::int64_t frameInterval_ = 0;  // ns, the negotiated mode's
    std::vector<pw_buffer*> spares_;  // dequeued ahead, not yet written
    std::size_t buffers_ = 0;         // agreed with the consumers
    bool formatKnown_ = false;
    std::unique_ptr<FrameWriter> writer_;  // the negotiated mode's
    RateThinner thinner_;                  // to the negotiated mode's rate
    std::uint64_t sequence_ = 0;

    std::atomic<bool> streaming_{false};
    mutable std::mutex mutex_;  // guards pending_ and statistics_
    media::CMSampleBufferRef pending_;
    bool awaitingBuffer_ = false;  // pending_ found no free buffer
    Statistics statistics_;
};

}  // namespace platform::pipewire
