#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/media/sample_buffer.h"
#include "platform/media/status.h"

namespace platform::media {

// Bounded FIFO of sample buffers, safe between its owner's thread and the
// platform's IO thread (one short mutex per call; held while calling out only
// to an intake, below).
class CMSimpleQueue {
public:
    // Platform side of a queue whose far end is another process (a sink
    // stream's queue): every element is handed on as it is enqueued, and
    // stays in the queue, counted, until the far end says it took it
    // (removeTaken). Both calls run under the queue's lock, so the far end
    // hears of enqueues and dequeues in the queue's own order; they must not
    // call back into the queue.
    class Intake {
    public:
        virtual ~Intake() = default;
        // A non-zero status refuses the enqueue (the caller keeps its
        // reference and gets that status).
        virtual OSStatus enqueued(const CMSampleBufferRef& element) = 0;
        // The owner dequeued (or reset) an element the far end may still hold.
        virtual void withdrawn(const CMSampleBufferRef& element) = 0;
    };

    explicit CMSimpleQueue(std::int32_t capacity) : capacity_(capacity) {}

    // kQueueFull when count == capacity, or the status the queue was closed
    // with; the caller keeps its reference then.
    OSStatus enqueue(CMSampleBufferRef element);
    // nullptr when empty.
    CMSampleBufferRef dequeue();
    std::int32_t count() const;
    std::int32_t capacity() const { return capacity_; }
    void reset();

    // Platform side: the queue's far end is gone for good (a sink stream's
    // camera ended). Drops the elements; every later enqueue fails with
    // `status` (non-zero), so a feeder learns why instead of a full queue.
    void close(OSStatus status);
    // kNoErr while open, else the status given to close().
    OSStatus closedStatus() const;

    // Runs after every successful enqueue and dequeue, on the calling thread,
    // outside the lock. Used by the platform to wake its IO thread.
    void setAlteredHandler(std::function<void()> handler);

    // Platform side: see Intake.
    void setIntake(std::shared_ptr<Intake> intake);
    // Removes the oldest element that `taken` picks (the far end took it);
    // nullptr when none does. The element is returned so that its last
    // reference goes outside the lock.
    CMSampleBufferRef removeTaken(const std::function<bool(const CMSampleBufferRef&)>& taken);

private:
    const std::int32_t capacity_;
    mutable std::mutex mutex_;
    std::deque<CMSampleBufferRef> elements_;
    OSStatus closed_ = kNoErr;
    std::shared_ptr<const std::function<void()>> altered_;
    std::shared_ptr<Intake> intake_;
};
using CMSimpleQueueRef = std::shared_ptr<CMSimpleQueue>;

// capacity must be > 0.
OSStatus CMSimpleQueueCreate(std::int32_t capacity, CMSimpleQueueRef* queueOut);
OSStatus CMSimpleQueueEnqueue(const CMSimpleQueueRef& queue, CMSampleBufferRef element);
CMSampleBufferRef CMSimpleQueueDequeue(const CMSimpleQueueRef& queue);
std::int32_t CMSimpleQueueGetCount(const CMSimpleQueueRef& queue);
std::int32_t CMSimpleQueueGetCapacity(const CMSimpleQueueRef& queue);

}  // namespace platform::media
