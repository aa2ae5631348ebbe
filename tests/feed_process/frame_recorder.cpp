/*
 * Records camera frames for tests. start registers a callback on the stream's buffer queue, throws
 * away buffers already queued, then starts the stream. Each callback drains the queue, reduces
 * each 1920x1080 bi-planar 4:2:0 image to a coarse grid of luma and chroma samples, and appends it
 * under the mutex while waking waiters. Tests read through framesSince, count or waitUntil. The
 * destructor stops the stream and detaches the callback before the recorder goes away.
 */
#include "tests/feed_process/frame_recorder.h"

#include <algorithm>

#include "platform/media/format_description.h"
#include "platform/media/pixel_buffer.h"
#include "platform/media/sample_buffer.h"

namespace cmio = platform::cmio;
namespace media = platform::media;

namespace orvik::feedtest {

SampledFrame::Pixel SampledFrame::at(int x, int row) const {
    // Rounds to the nearest grid point and clamps to the grid, so with a step of 8, x = 13 gives
    // (13 + 4) / 8 = 1.
    const int column = std::clamp((x + kStep / 2) / kStep, 0, kColumns - 1);
    row = std::clamp((row + kStep / 2) / kStep, 0, kRows - 1);
    const std::size_t i =
        static_cast<std::size_t>(row) * kColumns + static_cast<std::size_t>(column);
    return Pixel{this->y[i], u[i], v[i]};
}

namespace {

SampledFrame sample(const media::CVPixelBufferRef& buffer) {
    SampledFrame frame;
    // Any size or format mismatch, or a failed lock, returns the frame without setting valid or
    // filling the sample vectors.
    if (!buffer || media::CVPixelBufferGetWidth(buffer) != 1920 ||
        media::CVPixelBufferGetHeight(buffer) != 1080 ||
        media::CVPixelBufferGetPixelFormatType(buffer) !=
            media::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange ||
        media::CVPixelBufferLockBaseAddress(buffer, media::kCVPixelBufferLock_ReadOnly) !=
            platform::kNoErr) {
        return frame;
    }
    const auto* luma =
        static_cast<const std::uint8_t*>(media::CVPixelBufferGetBaseAddressOfPlane(buffer, 0));
    const auto* chroma =
        static_cast<const std::uint8_t*>(media::CVPixelBufferGetBaseAddressOfPlane(buffer, 1));
    const std::size_t lumaStride = media::CVPixelBufferGetBytesPerRowOfPlane(buffer, 0);
    const std::size_t chromaStride = media::CVPixelBufferGetBytesPerRowOfPlane(buffer, 1);
    const std::size_t n = static_cast<std::size_t>(SampledFrame::kColumns) * SampledFrame::kRows;
    frame.y.resize(n);
    frame.u.resize(n);
    frame.v.resize(n);
    std::size_t i = 0;
    for (int row = 0; row < SampledFrame::kRows; ++row) {
        const auto py = static_cast<std::size_t>(row * SampledFrame::kStep);
        for (int column = 0; column < SampledFrame::kColumns; ++column, ++i) {
            const auto px = static_cast<std::size_t>(column * SampledFrame::kStep);
            frame.y[i] = luma[py * lumaStride + px];
            // The chroma plane has half as many rows, so luma row py maps to chroma row py / 2,
            // where U and V sit as a byte pair at px and px + 1.
            frame.u[i] = chroma[(py / 2) * chromaStride + px];
            frame.v[i] = chroma[(py / 2) * chromaStride + px + 1];
        }
    }
    // Unlocking comes only after every read, since the plane addresses are not to be used once the
    // buffer is unlocked.
    media::CVPixelBufferUnlockBaseAddress(buffer, media::kCVPixelBufferLock_ReadOnly);
    frame.valid = true;
    return frame;
}

}  // namespace

std::unique_ptr<FrameRecorder> FrameRecorder::start(const sinktest::CameraStreams& camera,
                                                    std::string* error) {
    std::unique_ptr<FrameRecorder> recorder(new FrameRecorder);
    recorder->camera_ = camera;
    platform::OSStatus status = cmio::CMIOStreamCopyBufferQueue(
        camera.source,
        [](cmio::CMIOStreamID, void*, void* refCon) {
            static_cast<FrameRecorder*>(refCon)->takeFrames();
        },
        recorder.get(), &recorder->queue_);
    if (status != platform::kNoErr) {
        *error = std::string("CMIOStreamCopyBufferQueue: ") + platform::statusText(status);
        return nullptr;
    }
    // Drops buffers that were already queued before this recorder started.
    while (media::CMSimpleQueueDequeue(recorder->queue_)) {
    }
    status = cmio::CMIODeviceStartStream(camera.device, camera.source);
    if (status != platform::kNoErr) {
        *error = std::string("CMIODeviceStartStream: ") + platform::statusText(status);
        media::CMSimpleQueueRef ignored;
        // Registering a null callback detaches the recorder before it is freed on return.
        cmio::CMIOStreamCopyBufferQueue(camera.source, nullptr, nullptr, &ignored);
        return nullptr;
    }
    return recorder;
}

FrameRecorder::~FrameRecorder() {
    // Stopping first keeps new buffers from arriving while the callback is detached and the queue
    // is drained.
    cmio::CMIODeviceStopStream(camera_.device, camera_.source);
    // Nothing may call back into a recorder that is gone.
    media::CMSimpleQueueRef ignored;
    cmio::CMIOStreamCopyBufferQueue(camera_.source, nullptr, nullptr, &ignored);
    while (media::CMSimpleQueueDequeue(queue_)) {
    }
}

void FrameRecorder::takeFrames() {
    while (media::CMSampleBufferRef received = media::CMSimpleQueueDequeue(queue_)) {
        SampledFrame frame = sample(media::CMSampleBufferGetImageBuffer(received));
        // Releases the sample buffer before taking the lock, which keeps the lock held only for
        // the append.
        received.reset();
        std::lock_guard lock(mutex_);
        frames_.push_back(std::move(frame));
        // notify_all wakes every waitUntil caller so each one checks its own predicate again.
        arrived_.notify_all();
    }
}

FrameRecorder::Frames FrameRecorder::framesSince(std::size_t first) const {
    std::lock_guard lock(mutex_);
    // A start index past the end yields an empty copy.
    first = std::min(first, frames_.size());
    return Frames(frames_.begin() + static_cast<std::ptrdiff_t>(first), frames_.end());
}

std::size_t FrameRecorder::count() const {
    std::lock_guard lock(mutex_);
    return frames_.size();
}

bool FrameRecorder::waitUntil(const std::function<bool(const Frames&)>& done,
                              std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The predicate is checked before any wait, so this returns true at once if it already holds.
    // On timeout it returns the predicate's last result.
    return arrived_.wait_for(lock, timeout, [&] { return done(frames_); });
}

}  // namespace orvik::feedtest
