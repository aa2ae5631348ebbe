#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/media/format_description.h"
#include "platform/media/pixel_buffer.h"
#include "platform/media/status.h"

namespace platform::media {

// The pixel-buffer attributes a pool is made from. Every buffer is backed by
// sealed shared memory, so ioSurfaceProperties only records the request.
struct PixelBufferAttributes {
    std::optional<std::int32_t> width;
    std::optional<std::int32_t> height;
    std::optional<std::uint32_t> pixelFormatType;
    bool ioSurfaceProperties = false;
};

// Pool options; nullptr means none: the pool grows as needed.
struct PixelBufferPoolAttributes {
    // The pool gives out at most this many buffers at once; further requests
    // fail with status::kPoolExhausted until one comes back.
    std::optional<std::size_t> allocationThreshold;
};

// Recycles buffers of one format. A buffer goes back to the pool only when its
// last reference is dropped, in this process or in any other that received it
// (the camera service holds a reference for every remote holder).
//
// Thread rules: callable from any thread; buffers may outlive the pool.
class CVPixelBufferPool {
public:
    struct Statistics {
        std::size_t allocated = 0;    // memory blocks created
        std::size_t outstanding = 0;  // buffers given out and not yet back
        std::size_t available = 0;    // buffers waiting for reuse
    };

    virtual ~CVPixelBufferPool() = default;
    virtual OSStatus createPixelBuffer(CVPixelBufferRef* out) = 0;
    virtual const PixelBufferLayout& layout() const = 0;
    virtual Statistics statistics() const = 0;
    virtual void setAllocationThreshold(std::optional<std::size_t> threshold) = 0;
};
using CVPixelBufferPoolRef = std::shared_ptr<CVPixelBufferPool>;

OSStatus CVPixelBufferPoolCreate(const PixelBufferPoolAttributes* poolAttributes,
                                 const PixelBufferAttributes* pixelBufferAttributes,
                                 CVPixelBufferPoolRef* poolOut);
OSStatus CVPixelBufferPoolCreatePixelBuffer(const CVPixelBufferPoolRef& pool,
                                            CVPixelBufferRef* pixelBufferOut);

}  // namespace platform::media
