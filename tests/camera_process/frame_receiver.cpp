/*
 * Collects frames from one camera stream inside the test process. start() copies the stream's
 * buffer queue, with queueAltered as its callback and this receiver's Signal as the refCon, and
 * then starts the stream. waitForFrames() drains that queue into frames_ and sleeps on the Signal
 * between drains. The callback touches only the Signal, and newSignal() keeps every Signal alive,
 * so a call that comes late still finds valid memory.
 */
#include "tests/camera_process/frame_receiver.h"

#include <condition_variable>
#include <mutex>

#include "platform/media/host_clock.h"

namespace orvik::test {

namespace cmio = platform::cmio;
namespace media = platform::media;

struct FrameReceiver::Signal {
    std::mutex mutex;
    std::condition_variable altered;
    // Counts queue-altered calls. A waiter compares it with the value it read before its last
    // drain, so a call that lands during the drain still ends the next wait at once.
    std::uint64_t generation = 0;
};

FrameReceiver::Signal* FrameReceiver::newSignal() {
    // Never destroyed, and reachable, so leak checkers stay quiet.
    static std::mutex mutex;
    static auto* all = new std::vector<std::unique_ptr<Signal>>;
    // The list only grows, so a pointer handed out stays valid after its receiver is destroyed.
    std::lock_guard lock(mutex);
    all->push_back(std::make_unique<Signal>());
    return all->back().get();
}

FrameReceiver::FrameReceiver(cmio::CMIODeviceID device, cmio::CMIOStreamID stream)
    : device_(device), stream_(stream), signal_(newSignal()) {}

FrameReceiver::~FrameReceiver() {
    if (started_) {
        stop();
    }
    // Frames still queued go back to the camera now.
    while (queue_ && queue_->dequeue()) {
    }
}

void FrameReceiver::queueAltered(cmio::CMIOStreamID, void*, void* refCon) {
    auto* signal = static_cast<Signal*>(refCon);
    {
        std::lock_guard lock(signal->mutex);
        signal->generation += 1;
    }
    // Notifies after the lock is released, so a woken waiter can take the mutex at once.
    signal->altered.notify_all();
}

platform::OSStatus FrameReceiver::start() {
    platform::OSStatus status =
        cmio::CMIOStreamCopyBufferQueue(stream_, &FrameReceiver::queueAltered, signal_, &queue_);
    if (status != platform::kNoErr) {
        return status;
    }
    status = cmio::CMIODeviceStartStream(device_, stream_);
    // Set only when both calls succeed, so the destructor stops only a stream this receiver
    // started.
    started_ = status == platform::kNoErr;
    return status;
}

platform::OSStatus FrameReceiver::stop() {
    // Cleared before the call, so a failing stop is not retried by the destructor.
    started_ = false;
    return cmio::CMIODeviceStopStream(device_, stream_);
}

// count is a total over the receiver's life, not a number of new frames. With 3 frames already
// kept, count 3 returns true without touching the queue.
bool FrameReceiver::waitForFrames(std::size_t count, std::chrono::milliseconds timeout,
                                  const Inspector& inspect) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::uint64_t seen;
        {
            std::lock_guard lock(signal_->mutex);
            seen = signal_->generation;
        }
        while (queue_ && frames_.size() < count) {
            media::CMSampleBufferRef sample = queue_->dequeue();
            if (!sample) {
                break;
            }
            const std::uint64_t now = media::monotonicNanoseconds();
            frames_.push_back(
                Frame{media::hostTimeNanoseconds(sample->timing().presentationTimeStamp), now});
            if (inspect) {
                inspect(sample);
            }
        }
        if (frames_.size() >= count) {
            return true;
        }
        std::unique_lock lock(signal_->mutex);
        // Returns false only when the deadline passes with the generation unchanged. A zero
        // timeout therefore gives a single drain.
        if (!signal_->altered.wait_until(lock, deadline,
                                         [&] { return signal_->generation != seen; })) {
            return false;
        }
    }
}

cmio::CMIOStreamStatistics FrameReceiver::statistics() const {
    cmio::CMIOStreamStatistics statistics;
    cmio::CMIOStreamGetStatistics(stream_, &statistics);
    return statistics;
}

}  // namespace orvik::test
