#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/cmio/client/hardware.h"
#include "platform/media/format_description.h"
#include "platform/media/pixel_buffer_pool.h"
#include "platform/media/simple_queue.h"
#include "tests/sink_process/camera_streams.h"

namespace orvik::sinktest {

// A feeder inside the test process: fills buffers from its own pool (the one
// OrvikConfig makes, so a test can watch it) with FramePattern pictures and
// enqueues them into the camera's sink queue; hears the camera's
// scheduled-output notices.
//
// Thread rules: the public methods are for one test thread; notices arrive on
// the client library's thread.
class SinkFeeder {
public:
    // Empty with `error` set when the sink's queue cannot be had.
    static std::unique_ptr<SinkFeeder> open(const CameraStreams& camera, std::string* error);
    ~SinkFeeder();
    SinkFeeder(const SinkFeeder&) = delete;
    SinkFeeder& operator=(const SinkFeeder&) = delete;

    platform::OSStatus start();
    platform::OSStatus stop();

    const platform::media::CMSimpleQueueRef& queue() const { return queue_; }
    const platform::media::CVPixelBufferPoolRef& pool() const { return pool_; }

    // Makes frame `index` with the given presentation time and enqueues it;
    // the enqueue's status (kQueueFull when the queue holds a frame already).
    platform::OSStatus enqueue(std::uint32_t index, platform::media::CMTime presentationTime);
    // Drops what the queue still holds.
    void clearQueue();

    // The last sequence number the camera reported as sent out.
    std::uint64_t lastNotice() const;
    // True once the camera reported `sequence` (or later) within `timeout`.
    bool waitForNotice(std::uint64_t sequence, std::chrono::milliseconds timeout) const;

private:
    SinkFeeder() = default;

    CameraStreams camera_;
    platform::media::CMSimpleQueueRef queue_;
    platform::media::CVPixelBufferPoolRef pool_;
    platform::media::CMVideoFormatDescriptionRef format_;
    bool started_ = false;

    struct Notices {
        std::mutex mutex;
        std::condition_variable changed;
        std::uint64_t last = 0;
    };
    // Shared with the handler, which may run once more after we let it go.
    std::shared_ptr<Notices> notices_ = std::make_shared<Notices>();
};

}  // namespace orvik::sinktest
