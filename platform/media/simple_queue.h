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
// platform's IO thread (one short mutex per call; never held while calling out).
class CMSimpleQueue {
public:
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

private:
    const std::int32_t capacity_;
    mutable std::mutex mutex_;
    std::deque<CMSampleBufferRef> elements_;
    OSStatus closed_ = kNoErr;
    std::shared_ptr<const std::function<void()>> altered_;
};
using CMSimpleQueueRef = std::shared_ptr<CMSimpleQueue>;

// capacity must be > 0.
OSStatus CMSimpleQueueCreate(std::int32_t capacity, CMSimpleQueueRef* queueOut);
OSStatus CMSimpleQueueEnqueue(const CMSimpleQueueRef& queue, CMSampleBufferRef element);
CMSampleBufferRef CMSimpleQueueDequeue(const CMSimpleQueueRef& queue);
std::int32_t CMSimpleQueueGetCount(const CMSimpleQueueRef& queue);
std::int32_t CMSimpleQueueGetCapacity(const CMSimpleQueueRef& queue);

}  // namespace platform::media
