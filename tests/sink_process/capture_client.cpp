/*
 * Collects frames from the camera's source stream. open registers queueAltered with the client as
 * its refCon, and the library then calls it on its own thread. takeFrames drains the queue and
 * records each frame's arrival time, presentation time and recognised picture under mutex_, then
 * wakes waitUntil. The test thread reads copies through frames and count. The destructor stops the
 * stream if it was started and unregisters the callback before the object goes away.
 */
#include "tests/sink_process/capture_client.h"

#include "platform/media/host_clock.h"
#include "platform/media/sample_buffer.h"

namespace cmio = platform::cmio;
namespace media = platform::media;

namespace orvik::sinktest {

std::unique_ptr<CaptureClient> CaptureClient::open(const CameraStreams& camera,
                                                   std::string* error) {
    std::unique_ptr<CaptureClient> client(new CaptureClient);
    client->camera_ = camera;
    // The raw pointer passed as refCon stays valid because the destructor unregisters the callback
    // before the client is freed.
    const platform::OSStatus status = cmio::CMIOStreamCopyBufferQueue(
        camera.source, &CaptureClient::queueAltered, client.get(), &client->queue_);
    if (status != platform::kNoErr) {
        *error = std::string("CMIOStreamCopyBufferQueue: ") + platform::statusText(status);
        return nullptr;
    }
    // The library keeps one queue per stream; frames of an earlier client of
    // this process may still sit in it.
    while (media::CMSimpleQueueDequeue(client->queue_)) {
    }
    return client;
}

CaptureClient::~CaptureClient() {
    if (started_) {
        stop();
    }
    // Nothing may call back into a client that is gone.
    media::CMSimpleQueueRef ignored;
    // Passing a null callback replaces this client's registration on the stream; the queue
    // returned is not used.
    cmio::CMIOStreamCopyBufferQueue(camera_.source, nullptr, nullptr, &ignored);
    while (media::CMSimpleQueueDequeue(queue_)) {
    }
}

platform::OSStatus CaptureClient::start() {
    const platform::OSStatus status = cmio::CMIODeviceStartStream(camera_.device, camera_.source);
    // started_ is true only when the start succeeded, so the destructor stops only a stream that
    // is actually running.
    started_ = status == platform::kNoErr;
    return status;
}

platform::OSStatus CaptureClient::stop() {
    // started_ is cleared whether or not the stop succeeds, so the destructor never tries to stop
    // the stream a second time.
    started_ = false;
    return cmio::CMIODeviceStopStream(camera_.device, camera_.source);
}

void CaptureClient::queueAltered(cmio::CMIOStreamID, void*, void* refCon) {
    static_cast<CaptureClient*>(refCon)->takeFrames();
}

void CaptureClient::takeFrames() {
    while (media::CMSampleBufferRef sample = media::CMSimpleQueueDequeue(queue_)) {
        ReceivedFrame frame;
        frame.arrival = media::monotonicNanoseconds();
        const media::CMTime pts = media::CMSampleBufferGetPresentationTimeStamp(sample);
        frame.presentationTime = media::CMTimeIsValid(pts) ? media::hostTimeNanoseconds(pts) : 0;
        // The picture is recognised before the lock is taken, so mutex_ is held only for the push.
        frame.picture = FramePattern::recognise(media::CMSampleBufferGetImageBuffer(sample));
        // The buffer is released before locking, so the camera gets it back even while a test
        // thread is holding mutex_.
        sample.reset();
        std::lock_guard lock(mutex_);
        frames_.push_back(frame);
        arrived_.notify_all();
    }
}

CaptureClient::Frames CaptureClient::frames() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, so the caller can look at it while more frames keep arriving.
    return frames_;
}

std::size_t CaptureClient::count() const {
    std::lock_guard lock(mutex_);
    return frames_.size();
}

bool CaptureClient::waitUntil(const std::function<bool(const Frames&)>& done,
                              std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The predicate is checked at once and again after every wakeup, with mutex_ held, so done
    // must not call frames() or count(), which would lock the same mutex again.
    return arrived_.wait_for(lock, timeout, [&] { return done(frames_); });
}

std::size_t countKind(const CaptureClient::Frames& frames, FramePattern::Kind kind) {
    std::size_t n = 0;
    for (const ReceivedFrame& f : frames) {
        n += f.picture.kind == kind ? 1 : 0;
    }
    return n;
}

std::size_t findKind(const CaptureClient::Frames& frames, FramePattern::Kind kind,
                     std::size_t from) {
    for (std::size_t i = from; i < frames.size(); ++i) {
        if (frames[i].picture.kind == kind) {
            return i;
        }
    }
    // Returns frames.size() when there is no match: for three frames with none of the wanted kind,
    // the result is 3.
    return frames.size();
}

}  // namespace orvik::sinktest
