/*
 * Implements the bounded sample queue and its C-style wrappers. Every member call holds mutex_
 * only briefly. enqueue and dequeue copy the altered handler under the lock and run it after the
 * lock is released, while an intake hears of each enqueue, dequeue and reset under the lock, in
 * queue order. Calls that drop elements or swap out handlers first move them into locals, so the
 * final releases happen once the lock is gone.
 */
#include "platform/media/simple_queue.h"

namespace platform::media {

OSStatus CMSimpleQueue::enqueue(CMSampleBufferRef element) {
    if (element == nullptr) {
        return status::kInvalidArgument;
    }
    std::shared_ptr<const std::function<void()>> altered;
    {
        std::lock_guard lock(mutex_);
        // A closed queue reports its close status ahead of kQueueFull.
        if (closed_ != kNoErr) {
            return closed_;
        }
        // A capacity_ below one can come only from calling the constructor directly, and it makes
        // every enqueue fail as full.
        if (capacity_ <= 0 || elements_.size() >= static_cast<std::size_t>(capacity_)) {
            return status::kQueueFull;
        }
        if (intake_ != nullptr) {
            if (const OSStatus refused = intake_->enqueued(element); refused != kNoErr) {
                return refused;
            }
        }
        elements_.push_back(std::move(element));
        // Copying the shared pointer keeps the handler alive while it runs outside the lock, even
        // if setAlteredHandler replaces it in the meantime.
        altered = altered_;
    }
    if (altered != nullptr) {
        (*altered)();
    }
    return kNoErr;
}

CMSampleBufferRef CMSimpleQueue::dequeue() {
    CMSampleBufferRef element;
    std::shared_ptr<const std::function<void()>> altered;
    {
        std::lock_guard lock(mutex_);
        if (elements_.empty()) {
            return nullptr;
        }
        element = std::move(elements_.front());
        elements_.pop_front();
        if (intake_ != nullptr) {
            intake_->withdrawn(element);
        }
        altered = altered_;
    }
    if (altered != nullptr) {
        (*altered)();
    }
    return element;
}

std::int32_t CMSimpleQueue::count() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::int32_t>(elements_.size());
}

// reset tells the intake about each dropped element but does not run the altered handler.
void CMSimpleQueue::reset() {
    std::deque<CMSampleBufferRef> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(elements_);
        if (intake_ != nullptr) {
            for (const CMSampleBufferRef& element : dropped) {
                intake_->withdrawn(element);
            }
        }
    }
    // Dropping the last reference to a frame runs its release action (back to
    // a pool, a message to another process): never under our lock.
}

void CMSimpleQueue::setIntake(std::shared_ptr<Intake> intake) {
    std::lock_guard lock(mutex_);
    intake_.swap(intake);
}

// Unlike dequeue, this neither notifies the intake nor runs the altered handler.
CMSampleBufferRef CMSimpleQueue::removeTaken(
    const std::function<bool(const CMSampleBufferRef&)>& taken) {
    std::lock_guard lock(mutex_);
    for (auto it = elements_.begin(); it != elements_.end(); ++it) {
        if (taken(*it)) {
            CMSampleBufferRef element = std::move(*it);
            elements_.erase(it);
            return element;
        }
    }
    return nullptr;
}

void CMSimpleQueue::close(OSStatus status) {
    std::deque<CMSampleBufferRef> dropped;
    {
        std::lock_guard lock(mutex_);
        // kNoErr means open, so closing with kNoErr is stored as kInvalidArgument; otherwise the
        // queue would look open again.
        closed_ = status != kNoErr ? status : status::kInvalidArgument;
        dropped.swap(elements_);
        // The intake is let go without a withdrawn call for the dropped elements.
        intake_.reset();
    }
}

OSStatus CMSimpleQueue::closedStatus() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

void CMSimpleQueue::setAlteredHandler(std::function<void()> handler) {
    std::shared_ptr<const std::function<void()>> altered;
    // An empty handler stores null, which turns the notification off. The new holder is built
    // before the lock is taken.
    if (handler) {
        altered = std::make_shared<const std::function<void()>>(std::move(handler));
    }
    std::lock_guard lock(mutex_);
    altered_.swap(altered);
}

OSStatus CMSimpleQueueCreate(std::int32_t capacity, CMSimpleQueueRef* queueOut) {
    if (capacity <= 0 || queueOut == nullptr) {
        return status::kInvalidArgument;
    }
    *queueOut = std::make_shared<CMSimpleQueue>(capacity);
    return kNoErr;
}

OSStatus CMSimpleQueueEnqueue(const CMSimpleQueueRef& queue, CMSampleBufferRef element) {
    if (queue == nullptr) {
        return status::kInvalidArgument;
    }
    return queue->enqueue(std::move(element));
}

CMSampleBufferRef CMSimpleQueueDequeue(const CMSimpleQueueRef& queue) {
    return queue != nullptr ? queue->dequeue() : nullptr;
}

std::int32_t CMSimpleQueueGetCount(const CMSimpleQueueRef& queue) {
    return queue != nullptr ? queue->count() : 0;
}

std::int32_t CMSimpleQueueGetCapacity(const CMSimpleQueueRef& queue) {
    return queue != nullptr ? queue->capacity() : 0;
}

}  // namespace platform::media
