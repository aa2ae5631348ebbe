/*
 * Opens a camera's sink stream and pushes sample buffers into the stream's buffer queue, timing
 * each frame until the stream reports its output. push() records an enqueue time for each accepted
 * frame under mutex_. The scheduled-output handler pops those times in order as sequence numbers
 * arrive and stores the differences divided by 1e6, and latencyPercentiles() reads them.
 */
#include "tools/feed/sink_connection.h"

#include <algorithm>
#include <thread>

#include "platform/media/host_clock.h"
#include "shared/orvik_config.h"
#include "tools/common/camera_directory.h"
#include "tools/feed/stop_signal.h"

namespace cmio = platform::cmio;
namespace media = platform::media;

SinkConnection::~SinkConnection() {
    if (stream_ != 0) {
        // The handler captures a raw pointer to this object, so it is cleared before the stream is
        // stopped and the object goes away.
        cmio::CMIOStreamSetScheduledOutputHandler(stream_, nullptr);
        cmio::CMIODeviceStopStream(device_, stream_);
    }
}

std::string SinkConnection::noDefaultCameraText() {
    return "no camera \"" + std::string(OrvikConfig::deviceName) +
           "\" (is QuorvaneOrvikCamera running?)";
}

std::unique_ptr<SinkConnection> SinkConnection::open(const std::string& wanted,
                                                     std::string* error) {
    const auto camera =
        orvik::tools::CameraDirectory::find(orvik::tools::CameraDirectory::cameras(), wanted);
    if (!camera) {
        *error = "no camera named or with unique id \"" + wanted + "\"";
        return nullptr;
    }
    const auto* sinkStream = camera->firstSinkStream();
    if (sinkStream == nullptr) {
        *error = "the camera \"" + wanted + "\" has no sink stream to feed";
        return nullptr;
    }
    const cmio::CMIODeviceID device = camera->id;
    const cmio::CMIOStreamID sink = sinkStream->id;
    std::unique_ptr<SinkConnection> connection(new SinkConnection);
    platform::OSStatus status = cmio::CMIOStreamCopyBufferQueue(
        sink, [](cmio::CMIOStreamID, void*, void*) {}, nullptr, &connection->queue_);
    if (status != platform::kNoErr) {
        *error = std::string("cannot get the sink's buffer queue: ") + platform::statusText(status);
        return nullptr;
    }
    SinkConnection* raw = connection.get();
    cmio::CMIOStreamSetScheduledOutputHandler(
        sink, [raw](std::uint64_t sequence, std::uint64_t hostTime) {
            std::lock_guard lock(raw->mutex_);
            // Example: with acknowledged_ at 3 and sequence 5, two times are popped and
            // acknowledged_ becomes 5. Only the time for frame 5 yields a latency; frame 4 is
            // counted but not measured.
            while (raw->acknowledged_ < sequence && !raw->enqueueTimes_.empty()) {
                const std::uint64_t enqueued = raw->enqueueTimes_.front();
                raw->enqueueTimes_.pop_front();
                raw->acknowledged_ += 1;
                if (raw->acknowledged_ == sequence && hostTime >= enqueued) {
                    raw->latencies_.push_back(static_cast<double>(hostTime - enqueued) / 1e6);
                }
            }
        });
    status = cmio::CMIODeviceStartStream(device, sink);
    if (status != platform::kNoErr) {
        // Because stream_ is still 0 on this path, the destructor will not try to stop a stream
        // that never started.
        cmio::CMIOStreamSetScheduledOutputHandler(sink, nullptr);
        *error = std::string("cannot start the sink stream: ") + platform::statusText(status);
        return nullptr;
    }
    connection->device_ = device;
    connection->stream_ = sink;
    connection->frameDuration_ = orvik::tools::CameraDirectory::frameDuration(sink);
    // When the sink reports no frame duration, the first source stream's duration is used, if
    // there is one.
    if (!connection->frameDuration_) {
        if (const auto* source = camera->firstSourceStream()) {
            connection->frameDuration_ = orvik::tools::CameraDirectory::frameDuration(source->id);
        }
    }
    return connection;
}

bool SinkConnection::hasRoom() const {
    return media::CMSimpleQueueGetCount(queue_) < media::CMSimpleQueueGetCapacity(queue_);
}

void SinkConnection::flush(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Flushing ends on an empty queue, at the deadline, when the device is no longer alive, or on
    // a stop signal.
    while (media::CMSimpleQueueGetCount(queue_) > 0 &&
           std::chrono::steady_clock::now() < deadline && isAlive()) {
        if (!StopSignal::waitFor(std::chrono::milliseconds(2))) {
            return;
        }
    }
}

bool SinkConnection::waitForRoom(std::chrono::nanoseconds limit) const {
    // The queue tells no one but the platform when it empties; its count is
    // cheap to read, so look every millisecond.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!hasRoom()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return false;
        }
        // Each wait lasts at most 1 ms and never runs past the deadline; a stop signal returns
        // false.
        if (!StopSignal::waitUntil(std::min(deadline, now + std::chrono::milliseconds(1)))) {
            return false;
        }
    }
    return true;
}

std::int32_t SinkConnection::capacity() const {
    return media::CMSimpleQueueGetCapacity(queue_);
}

platform::OSStatus SinkConnection::push(const media::CMSampleBufferRef& frame) {
    const std::uint64_t now = media::monotonicNanoseconds();
    const platform::OSStatus status = media::CMSimpleQueueEnqueue(queue_, frame);
    // A failed enqueue is counted as skipped and records no time, so the enqueue times stay in
    // step with the frames the queue accepted.
    if (status != platform::kNoErr) {
        skipped_ += 1;
        return status;
    }
    pushed_ += 1;
    std::lock_guard lock(mutex_);
    enqueueTimes_.push_back(now);
    return status;
}

std::optional<std::pair<double, double>> SinkConnection::latencyPercentiles() const {
    std::lock_guard lock(mutex_);
    if (latencies_.empty()) {
        return std::nullopt;
    }
    std::vector<double> sorted = latencies_;
    std::sort(sorted.begin(), sorted.end());
    auto at = [&](double q) {
        // The index is floor(q * (n - 1)): with 101 samples, the median is element 50 and the 99th
        // percentile is element 99.
        return sorted[static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1))];
    };
    return std::make_pair(at(0.5), at(0.99));
}

bool SinkConnection::isAlive() const {
    return orvik::tools::CameraDirectory::isAlive(device_);
}
