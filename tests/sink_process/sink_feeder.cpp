/*
 * Feeds FramePattern frames into the camera's sink stream from the calling process. open() takes
 * the sink's buffer queue, empties it, makes a format description and a pool, and installs a
 * scheduled-output handler that records the highest reported sequence in the shared Notices.
 * enqueue() wraps each filled buffer in a timed sample for that queue, and lastNotice() with
 * waitForNotice() lets a caller pace itself on the camera. The destructor removes the handler,
 * stops a started stream and empties the queue.
 */
#include "tests/sink_process/sink_feeder.h"

#include "platform/media/sample_buffer.h"
#include "shared/orvik_config.h"
#include "tests/sink_process/frame_pattern.h"

namespace cmio = platform::cmio;
namespace media = platform::media;

namespace orvik::sinktest {

std::unique_ptr<SinkFeeder> SinkFeeder::open(const CameraStreams& camera, std::string* error) {
    std::unique_ptr<SinkFeeder> feeder(new SinkFeeder);
    feeder->camera_ = camera;
    // The queue-altered callback does nothing; progress is learned only through the
    // scheduled-output handler.
    platform::OSStatus status = cmio::CMIOStreamCopyBufferQueue(
        camera.sink, [](cmio::CMIOStreamID, void*, void*) {}, nullptr, &feeder->queue_);
    if (status != platform::kNoErr) {
        *error = std::string("CMIOStreamCopyBufferQueue: ") + platform::statusText(status);
        return nullptr;
    }
    // Empties the queue first, so that a frame already in it does not make the first enqueue
    // return kQueueFull.
    feeder->clearQueue();
    status = media::CMVideoFormatDescriptionCreate(OrvikConfig::pixelFormat, OrvikConfig::width,
                                                   OrvikConfig::height, nullptr, &feeder->format_);
    if (status != platform::kNoErr) {
        *error = std::string("CMVideoFormatDescriptionCreate: ") + platform::statusText(status);
        return nullptr;
    }
    feeder->pool_ = OrvikConfig::makePixelBufferPool();
    // The handler keeps only a weak pointer, so a notice that arrives after the feeder is gone
    // finds nothing to lock and is ignored.
    std::weak_ptr<Notices> weak = feeder->notices_;
    cmio::CMIOStreamSetScheduledOutputHandler(
        camera.sink, [weak](std::uint64_t sequence, std::uint64_t) {
            if (auto notices = weak.lock()) {
                std::lock_guard lock(notices->mutex);
                // std::max stops last from moving backwards if notices arrive out of order.
                notices->last = std::max(notices->last, sequence);
                notices->changed.notify_all();
            }
        });
    return feeder;
}

SinkFeeder::~SinkFeeder() {
    cmio::CMIOStreamSetScheduledOutputHandler(camera_.sink, nullptr);
    if (started_) {
        stop();
    }
    clearQueue();
}

platform::OSStatus SinkFeeder::start() {
    const platform::OSStatus status = cmio::CMIODeviceStartStream(camera_.device, camera_.sink);
    // started_ is set only on success, so the destructor stops only a stream that really started.
    started_ = status == platform::kNoErr;
    return status;
}

platform::OSStatus SinkFeeder::stop() {
    started_ = false;
    return cmio::CMIODeviceStopStream(camera_.device, camera_.sink);
}

platform::OSStatus SinkFeeder::enqueue(std::uint32_t index, media::CMTime presentationTime) {
    media::CVPixelBufferRef buffer;
    platform::OSStatus status = media::CVPixelBufferPoolCreatePixelBuffer(pool_, &buffer);
    if (status != platform::kNoErr) {
        return status;
    }
    if (!FramePattern::fill(buffer, index)) {
        return platform::status::kInvalidArgument;
    }
    // Each sample lasts one thirtieth of a second at the caller's presentation time and carries no
    // decode time.
    const media::CMSampleTimingInfo timing{media::CMTimeMake(1, 30), presentationTime,
                                           media::kCMTimeInvalid};
    media::CMSampleBufferRef sample;
    status = media::CMSampleBufferCreateForImageBuffer(buffer, true, nullptr, nullptr, format_,
                                                       &timing, &sample);
    if (status != platform::kNoErr) {
        return status;
    }
    return media::CMSimpleQueueEnqueue(queue_, std::move(sample));
}

void SinkFeeder::clearQueue() {
    while (media::CMSimpleQueueDequeue(queue_)) {
    }
}

std::uint64_t SinkFeeder::lastNotice() const {
    std::lock_guard lock(notices_->mutex);
    return notices_->last;
}

bool SinkFeeder::waitForNotice(std::uint64_t sequence, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(notices_->mutex);
    // The predicate guards against spurious wake-ups and returns true at once when the sequence
    // was already reported.
    return notices_->changed.wait_for(lock, timeout, [&] { return notices_->last >= sequence; });
}

}  // namespace orvik::sinktest
