#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/cmio/client/hardware.h"
#include "platform/media/simple_queue.h"
#include "tests/sink_process/camera_streams.h"
#include "tests/sink_process/frame_pattern.h"

namespace orvik::sinktest {

// What a capture client noted about one frame it received.
struct ReceivedFrame {
    std::uint64_t arrival = 0;           // host ns when it came off the stream's queue
    std::uint64_t presentationTime = 0;  // host ns; 0 when the time was invalid
    FramePattern::Recognition picture;
};

// A capture client inside the test process: runs the camera's source stream,
// takes every frame off the queue as it lands, recognises its picture, notes
// it and lets the buffer go at once (so the camera never runs out of buffers
// it may lend us).
//
// Thread rules: the public methods are for one test thread; frames are taken
// on the client library's thread.
class CaptureClient {
public:
    using Frames = std::vector<ReceivedFrame>;

    // Empty with `error` set when the stream's queue cannot be had.
    static std::unique_ptr<CaptureClient> open(const CameraStreams& camera, std::string* error);
    ~CaptureClient();
    CaptureClient(const CaptureClient&) = delete;
    CaptureClient& operator=(const CaptureClient&) = delete;

    platform::OSStatus start();
    platform::OSStatus stop();

    Frames frames() const;
    std::size_t count() const;
    // True once `done(frames)` holds, false when `timeout` passed first.
    bool waitUntil(const std::function<bool(const Frames&)>& done,
                   std::chrono::milliseconds timeout) const;

private:
    CaptureClient() = default;
    static void queueAltered(platform::cmio::CMIOStreamID, void*, void* refCon);
    void takeFrames();

    CameraStreams camera_;
    platform::media::CMSimpleQueueRef queue_;
    bool started_ = false;

    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    Frames frames_;
};

// Counting helpers over what a client received.
std::size_t countKind(const CaptureClient::Frames& frames, FramePattern::Kind kind);
// Position of the first frame of `kind` at or after `from`, or frames.size().
std::size_t findKind(const CaptureClient::Frames& frames, FramePattern::Kind kind,
                     std::size_t from = 0);

}  // namespace orvik::sinktest
