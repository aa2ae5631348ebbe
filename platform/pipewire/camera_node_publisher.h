#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <pipewire/pipewire.h>

#include "platform/dispatch/queue.h"
#include "platform/media/sample_buffer.h"
#include "platform/pipewire/camera_node.h"
#include "platform/pipewire/camera_node_delegate.h"
#include "platform/pipewire/camera_node_description.h"
#include "platform/pipewire/pipewire_library.h"

namespace platform::pipewire {

// Publishes cameras as PipeWire nodes, so that every PipeWire camera consumer
// (browsers through the camera portal, GStreamer, V4L2 programs through
// pw-v4l2) can open them.
//
// Loop: PipeWire runs on a pw_thread_loop of its own ("orvik-pipewire");
// every PipeWire call is made on that thread or under its lock. Frames cross
// to it through each node's one-frame slot and a loop event, so sendFrame
// never takes PipeWire's lock and never waits: the camera cannot be stalled
// by PipeWire or by a slow consumer.
//
// Connection: the daemon of this user's session ($PIPEWIRE_REMOTE,
// $PIPEWIRE_RUNTIME_DIR or $XDG_RUNTIME_DIR). When it is not there, or goes
// away, the publisher tries again after 100 ms, doubling up to 5 s, and
// publishes its nodes again once connected; one log line per outage. A node
// that goes while connected (another client destroyed it) is made again
// after 100 ms (doubling up to 5 s while it keeps going).
//
// On demand: a node asks its delegate to become a client of the camera's
// stream only while some consumer streams from it, and to stop when the last
// one stops (or the daemon goes); otherwise it costs the camera nothing.
//
// Thread rules: callable from any thread. The delegate is called on the
// publisher's own queue and must outlive the publisher.
class CameraNodePublisher final : private CameraNode::Listener {
public:
    static constexpr std::chrono::milliseconds kFirstRetry{100};
    static constexpr std::chrono::milliseconds kLongestRetry{5000};

    // Empty when libpipewire cannot be loaded or set up (logged once): the
    // camera runs without PipeWire nodes then. Nothing is published before
    // start().
    static std::unique_ptr<CameraNodePublisher> create(
        std::vector<CameraNodeDescription> nodes, std::shared_ptr<CameraNodeDelegate> delegate);
    // Connects to PipeWire (or keeps trying) and publishes the nodes. Once.
    void start();
    ~CameraNodePublisher() override;
    CameraNodePublisher(const CameraNodePublisher&) = delete;
    CameraNodePublisher& operator=(const CameraNodePublisher&) = delete;

    // Hands a frame of node `node`'s stream to its consumers; ignored while
    // nobody streams from the node. Never blocks.
    void sendFrame(std::size_t node, const media::CMSampleBufferRef& sample);

    std::size_t nodeCount() const { return nodes_.size(); }
    bool isStreaming(std::size_t node) const;
    CameraNode::Statistics statistics(std::size_t node) const;
    // Connections made to a PipeWire daemon so far.
    std::uint64_t connections() const { return connections_.load(); }

private:
    CameraNodePublisher(const PipeWireLibrary& pw, std::shared_ptr<CameraNodeDelegate> delegate);

    // CameraNode::Listener, on the PipeWire thread.
    void nodeStreamingChanged(std::size_t index, bool streaming) override;
    void nodeLost(std::size_t index) override;

    // PipeWire thread.
    static void onCoreError(void* data, std::uint32_t id, int seq, int res, const char* message);
    static void onRetry(void* data, std::uint64_t expirations);
    static void onFrames(void* data, std::uint64_t count);
    void connectCore();
    void teardownCore();
    void retryAfter(std::chrono::nanoseconds delay);

    const PipeWireLibrary& pw_;
    const std::shared_ptr<CameraNodeDelegate> delegate_;
    dispatch::QueueRef delegateQueue_;
    std::vector<std::unique_ptr<CameraNode>> nodes_;

    pw_thread_loop* threadLoop_ = nullptr;
    pw_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    spa_source* frameEvent_ = nullptr;
    spa_source* retryTimer_ = nullptr;

    // PipeWire thread (or under its lock).
    bool started_ = false;
    pw_core* core_ = nullptr;
    spa_hook coreListener_{};
    bool connectionLost_ = false;
    std::vector<bool> nodesLost_;  // to be made again by the next retry
    bool outageLogged_ = false;
    std::chrono::milliseconds backoff_ = kFirstRetry;

    std::atomic<std::uint64_t> connections_{0};
};

}  // namespace platform::pipewire
