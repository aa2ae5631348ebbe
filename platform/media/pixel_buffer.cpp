/*
 * Implements pixel buffers over a MemfdRegion and the free functions that query and lock them. A
 * plane's address is the region's mapping plus that plane's layout offset. The lock functions only
 * count locks, refusing write locks on read-only regions, and every getter returns 0 or nullptr
 * for a null buffer or an out-of-range plane.
 */
#include "platform/media/pixel_buffer.h"

namespace platform::media {

CVPixelBuffer::CVPixelBuffer(MemfdRegionRef region, const PixelBufferLayout& layout,
                             ReleaseAction onRelease)
    : region_(std::move(region)), layout_(layout), onRelease_(std::move(onRelease)) {}

// Runs the creator's release action once, when the last CVPixelBufferRef goes.
CVPixelBuffer::~CVPixelBuffer() {
    if (onRelease_) {
        onRelease_();
    }
}

std::uint8_t* CVPixelBuffer::planeAddress(std::size_t plane) const {
    // A buffer built without a region gives nullptr rather than an offset from null.
    if (plane >= layout_.planeCount || region_ == nullptr) {
        return nullptr;
    }
    return region_->data() + layout_.planes[plane].offset;
}

OSStatus CVPixelBufferLockBaseAddress(const CVPixelBufferRef& buffer, std::uint32_t lockFlags) {
    // Any bit other than kCVPixelBufferLock_ReadOnly is refused.
    if (buffer == nullptr || (lockFlags & ~kCVPixelBufferLock_ReadOnly) != 0) {
        return status::kInvalidArgument;
    }
    // A read-write lock needs a writable mapping, so buffers imported from another process only
    // take read locks.
    if ((lockFlags & kCVPixelBufferLock_ReadOnly) == 0 && !buffer->isWritable()) {
        return status::kPermissionDenied;
    }
    // The count does not record which kind of lock was taken; unlock accepts either flag.
    buffer->lockCount().fetch_add(1, std::memory_order_acq_rel);
    return kNoErr;
}

OSStatus CVPixelBufferUnlockBaseAddress(const CVPixelBufferRef& buffer, std::uint32_t lockFlags) {
    if (buffer == nullptr || (lockFlags & ~kCVPixelBufferLock_ReadOnly) != 0) {
        return status::kInvalidArgument;
    }
    std::atomic<int>& count = buffer->lockCount();
    int current = count.load(std::memory_order_acquire);
    // Decrements only while the count is positive, so an extra unlock returns kBufferNotLocked
    // instead of going below zero; a failed compare_exchange_weak reloads current and retries.
    do {
        if (current <= 0) {
            return status::kBufferNotLocked;
        }
    } while (!count.compare_exchange_weak(current, current - 1, std::memory_order_acq_rel));
    return kNoErr;
}

std::size_t CVPixelBufferGetPlaneCount(const CVPixelBufferRef& buffer) {
    return buffer != nullptr ? buffer->layout().planeCount : 0;
}

void* CVPixelBufferGetBaseAddressOfPlane(const CVPixelBufferRef& buffer, std::size_t plane) {
    return buffer != nullptr ? buffer->planeAddress(plane) : nullptr;
}

namespace {

// Shared by the per-plane getters to bounds-check the plane index.
const PlaneLayout* planeOf(const CVPixelBufferRef& buffer, std::size_t plane) {
    if (buffer == nullptr || plane >= buffer->layout().planeCount) {
        return nullptr;
    }
    return &buffer->layout().planes[plane];
}

}  // namespace

std::size_t CVPixelBufferGetBytesPerRowOfPlane(const CVPixelBufferRef& buffer, std::size_t plane) {
    const PlaneLayout* layout = planeOf(buffer, plane);
    return layout != nullptr ? layout->bytesPerRow : 0;
}

std::size_t CVPixelBufferGetWidthOfPlane(const CVPixelBufferRef& buffer, std::size_t plane) {
    const PlaneLayout* layout = planeOf(buffer, plane);
    return layout != nullptr ? static_cast<std::size_t>(layout->width) : 0;
}

std::size_t CVPixelBufferGetHeightOfPlane(const CVPixelBufferRef& buffer, std::size_t plane) {
    const PlaneLayout* layout = planeOf(buffer, plane);
    return layout != nullptr ? static_cast<std::size_t>(layout->height) : 0;
}

std::size_t CVPixelBufferGetWidth(const CVPixelBufferRef& buffer) {
    return buffer != nullptr ? static_cast<std::size_t>(buffer->layout().width) : 0;
}

std::size_t CVPixelBufferGetHeight(const CVPixelBufferRef& buffer) {
    return buffer != nullptr ? static_cast<std::size_t>(buffer->layout().height) : 0;
}

FourCharCode CVPixelBufferGetPixelFormatType(const CVPixelBufferRef& buffer) {
    return buffer != nullptr ? buffer->layout().pixelFormat : 0;
}

}  // namespace platform::media
