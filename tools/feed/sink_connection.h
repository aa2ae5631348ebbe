#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/cmio/client/hardware.h"
#include "platform/media/cm_time.h"
#include "platform/media/simple_queue.h"
#include "platform/media/status.h"

// A feeder's connection to a camera's sink stream: finds the camera by unique
// identifier (ignoring case) or name, the stream by direction, takes the
// stream's queue and starts it. Counts what it pushes and skips, and measures
// from the camera's scheduled-output notices how long a frame waited between
// its enqueue and its hand-over to capture clients.
//
// Thread rules: one feeding thread; the notices arrive on the library's thread.
// Every wait here ends at once when a stop is requested (StopSignal).
class SinkConnection {
public:
    ~SinkConnection();

    // Empty with `error` set when the camera or its sink cannot be used.
    static std::unique_ptr<SinkConnection> open(const std::string& device, std::string* error);
    // What every feeder says when the default camera is not there.
    static std::string noDefaultCameraText();

    // Enqueues and counts the frame as pushed; a refused frame is counted as
    // skipped. kNotConnected when the camera's connection is gone.
    platform::OSStatus push(const platform::media::CMSampleBufferRef& frame);
    bool hasRoom() const;
    // Waits up to `limit` for room in the queue; false when there is still
    // none (or a stop was requested).
    bool waitForRoom(std::chrono::nanoseconds limit) const;
    // Waits (up to `limit`) until the camera took every queued frame, so the
    // last frames are not lost when the feeder stops.
    void flush(std::chrono::milliseconds limit) const;
    void countSkipped() { skipped_ += 1; }

    std::uint64_t pushed() const { return pushed_; }
    std::uint64_t skipped() const { return skipped_; }
    std::int32_t capacity() const;
    // Enqueue -> hand-over latency percentiles in milliseconds, when known.
    std::optional<std::pair<double, double>> latencyPercentiles() const;
    bool isAlive() const;
    // The camera's frame duration as its sink (or else source) stream states
    // it: the shortest time between two frames it takes.
    std::optional<platform::media::CMTime> frameDuration() const { return frameDuration_; }

private:
    SinkConnection() = default;

    platform::cmio::CMIODeviceID device_ = 0;
    platform::cmio::CMIOStreamID stream_ = 0;
    std::optional<platform::media::CMTime> frameDuration_;
    platform::media::CMSimpleQueueRef queue_;
    std::uint64_t pushed_ = 0;
    std::uint64_t skipped_ = 0;

    mutable std::mutex mutex_;
    std::deque<std::uint64_t> enqueueTimes_;  // host ns of pushed frames not yet acknowledged
    std::uint64_t acknowledged_ = 0;          // sequence number of the last notice
    std::vector<double> latencies_;
};
