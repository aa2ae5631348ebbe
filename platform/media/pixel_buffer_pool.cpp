/*
 * Pools fixed-layout pixel buffers behind two C-style entry points: CVPixelBufferPoolCreate turns
 * the attributes into a PixelBufferLayout and builds one MemfdPixelBufferPool, and
 * CVPixelBufferPoolCreatePixelBuffer forwards to its createPixelBuffer. The pool hands out a
 * region waiting in free_ when there is one, or else creates one of the layout's dataSize. Each
 * buffer gets a release action that brings its region back through giveBack. mutex_ guards free_
 * and the three counters, and every counter change happens under it.
 */
#include "platform/media/pixel_buffer_pool.h"

#include <mutex>
#include <string>
#include <vector>

namespace platform::media {

namespace {

// The pool behind CVPixelBufferPoolRef. Free regions wait in a stack (the most
// recently used memory is the warmest); a buffer's release action holds the
// pool weakly, so buffers may outlive it and then simply free their memory.
class MemfdPixelBufferPool final : public CVPixelBufferPool,
                                   public std::enable_shared_from_this<MemfdPixelBufferPool> {
public:
    MemfdPixelBufferPool(const PixelBufferLayout& layout, std::optional<std::size_t> threshold)
        : layout_(layout),
          name_("orvik-pixelbuffer-" + std::to_string(layout.width) + "x" +
                std::to_string(layout.height)),
          threshold_(threshold) {}

    OSStatus createPixelBuffer(CVPixelBufferRef* out) override {
        if (out == nullptr) {
            return status::kInvalidArgument;
        }
        MemfdRegionRef region;
        {
            std::lock_guard lock(mutex_);
            // The threshold is compared with outstanding_, not allocated_: with a threshold of 2
            // and two buffers out, a third request fails; once one comes back, outstanding_ is 1
            // and the next request reuses that region from free_.
            if (threshold_ && outstanding_ >= *threshold_) {
                return status::kPoolExhausted;
            }
            if (!free_.empty()) {
                region = std::move(free_.back());
                free_.pop_back();
            }
            // Count the buffer as given out now so a concurrent request cannot
            // pass the threshold while we create memory outside the lock.
            ++outstanding_;
        }
        // A new region is made outside the lock. On failure the reservation taken in outstanding_
        // above is undone, so a failed call does not count against the threshold.
        if (region == nullptr) {
            const OSStatus result = MemfdRegion::create(name_, layout_.dataSize, &region);
            std::lock_guard lock(mutex_);
            if (result != kNoErr) {
                --outstanding_;
                return result;
            }
            ++allocated_;
        }
        // If the action runs after the pool is destroyed, lock() yields null and giveBack is
        // skipped. The action keeps its own copy of the region handle, because region itself is
        // moved into the buffer.
        std::weak_ptr<MemfdPixelBufferPool> weakPool = weak_from_this();
        MemfdRegionRef recycled = region;
        *out = std::make_shared<CVPixelBuffer>(
            std::move(region), layout_,
            [weakPool = std::move(weakPool), recycled = std::move(recycled)]() mutable {
                if (auto pool = weakPool.lock()) {
                    pool->giveBack(std::move(recycled));
                }
            });
        return kNoErr;
    }

    const PixelBufferLayout& layout() const override { return layout_; }

    Statistics statistics() const override {
        std::lock_guard lock(mutex_);
        return Statistics{allocated_, outstanding_, free_.size()};
    }

    // A new threshold applies from the next createPixelBuffer on. Buffers already out stay out, so
    // a threshold below outstanding_ only makes requests fail until enough of them come back.
    void setAllocationThreshold(std::optional<std::size_t> threshold) override {
        std::lock_guard lock(mutex_);
        threshold_ = threshold;
    }

private:
    void giveBack(MemfdRegionRef region) {
        std::lock_guard lock(mutex_);
        --outstanding_;
        free_.push_back(std::move(region));
    }

    const PixelBufferLayout layout_;
    const std::string name_;
    mutable std::mutex mutex_;
    std::vector<MemfdRegionRef> free_;
    std::size_t allocated_ = 0;
    std::size_t outstanding_ = 0;
    std::optional<std::size_t> threshold_;
};

}  // namespace

OSStatus CVPixelBufferPoolCreate(const PixelBufferPoolAttributes* poolAttributes,
                                 const PixelBufferAttributes* pixelBufferAttributes,
                                 CVPixelBufferPoolRef* poolOut) {
    // Width, height and pixel format must all be set. PixelBufferLayout::make then rejects odd or
    // non-positive dimensions with kInvalidArgument, and any format but 420v with
    // kUnsupportedPixelFormat. ioSurfaceProperties is not read.
    if (poolOut == nullptr || pixelBufferAttributes == nullptr || !pixelBufferAttributes->width ||
        !pixelBufferAttributes->height || !pixelBufferAttributes->pixelFormatType) {
        return status::kInvalidArgument;
    }
    PixelBufferLayout layout;
    const OSStatus result = PixelBufferLayout::make(*pixelBufferAttributes->pixelFormatType,
                                                    *pixelBufferAttributes->width,
                                                    *pixelBufferAttributes->height, &layout);
    if (result != kNoErr) {
        return result;
    }
    // With no pool attributes, or no allocationThreshold in them, the pool has no limit.
    std::optional<std::size_t> threshold;
    if (poolAttributes != nullptr) {
        threshold = poolAttributes->allocationThreshold;
    }
    *poolOut = std::make_shared<MemfdPixelBufferPool>(layout, threshold);
    return kNoErr;
}

OSStatus CVPixelBufferPoolCreatePixelBuffer(const CVPixelBufferPoolRef& pool,
                                            CVPixelBufferRef* pixelBufferOut) {
    if (pool == nullptr) {
        return status::kInvalidArgument;
    }
    return pool->createPixelBuffer(pixelBufferOut);
}

}  // namespace platform::media
