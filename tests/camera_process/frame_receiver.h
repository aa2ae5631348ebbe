#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/cmio/client/hardware.h"
#include "platform/media/sample_buffer.h"
#include "platform/media/simple_queue.h"

namespace orvik::test {

// A capture client inside the test process, on the client library: starts a
// source stream, takes frames off its queue when the queue-altered proc says
// so, remembers their timing and lets them go (or hands them to an inspector
// first). Dropping it stops the stream.
//
// Thread rules: the test's thread; only the proc runs on the library's thread.
class FrameReceiver {
public:
    struct Frame {
        std::uint64_t presentationNanoseconds = 0;
        std::uint64_t arrivalNanoseconds = 0;
    };
    using Inspector = std::function<void(const platform::media::CMSampleBufferRef&)>;

    FrameReceiver(platform::cmio::CMIODeviceID device, platform::cmio::CMIOStreamID stream);
    ~FrameReceiver();
    FrameReceiver(const FrameReceiver&) = delete;
    FrameReceiver& operator=(const FrameReceiver&) = delete;

    platform::OSStatus start();
    platform::OSStatus stop();

    // Takes frames until `count` were taken in all, or `timeout` passed
    // (false). Every frame taken goes through `inspect` when given.
    bool waitForFrames(std::size_t count, std::chrono::milliseconds timeout,
                       const Inspector& inspect = nullptr);
    const std::vector<Frame>& frames() const { return frames_; }
    platform::cmio::CMIOStreamStatistics statistics() const;

private:
    // The proc's refCon. Lives for the process: the library may still call
    // the proc after the receiver is gone (a frame in flight when the camera
    // ended).
    struct Signal;
    static Signal* newSignal();
    static void queueAltered(platform::cmio::CMIOStreamID, void*, void* refCon);

    const platform::cmio::CMIODeviceID device_;
    const platform::cmio::CMIOStreamID stream_;
    Signal* signal_;
    platform::media::CMSimpleQueueRef queue_;
    bool started_ = false;
    std::vector<Frame> frames_;
};

}  // namespace orvik::test
