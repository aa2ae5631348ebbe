#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/media/simple_queue.h"
#include "tests/sink_process/camera_streams.h"

namespace orvik::feedtest {

// One received frame, sampled: luma and both chroma values at every pixel
// whose coordinates are multiples of kStep (enough to find bars, boxes and
// grey, and small enough to keep every frame of a test).
struct SampledFrame {
    static constexpr int kStep = 8;
    static constexpr int kColumns = 1920 / kStep;
    static constexpr int kRows = 1080 / kStep;

    bool valid = false;  // a 1920x1080 '420v' picture
    std::vector<std::uint8_t> y, u, v;

    struct Pixel {
        int y = 0, u = 0, v = 0;
    };
    // The sample nearest to (x, y).
    Pixel at(int x, int row) const;
};

// A capture client in the test process that keeps a sample of every frame the
// camera sends on its source stream.
//
// Thread rules: the public methods are for one test thread; frames are taken
// on the client library's thread.
class FrameRecorder {
public:
    using Frames = std::vector<SampledFrame>;

    // Empty with `error` set when the stream cannot be had or started.
    static std::unique_ptr<FrameRecorder> start(const sinktest::CameraStreams& camera,
                                                std::string* error);
    ~FrameRecorder();
    FrameRecorder(const FrameRecorder&) = delete;
    FrameRecorder& operator=(const FrameRecorder&) = delete;

    // The frames from the `first`th on. A copy: the whole record runs to
    // hundreds of megabytes, and copying it under the lock would stall the
    // client library's thread long enough for the camera to drop us.
    Frames framesSince(std::size_t first) const;
    std::size_t count() const;
    // True once `done(frames)` holds, false when `timeout` passed first.
    bool waitUntil(const std::function<bool(const Frames&)>& done,
                   std::chrono::milliseconds timeout) const;

private:
    FrameRecorder() = default;
    void takeFrames();

    sinktest::CameraStreams camera_;
    platform::media::CMSimpleQueueRef queue_;
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    Frames frames_;
};

}  // namespace orvik::feedtest
