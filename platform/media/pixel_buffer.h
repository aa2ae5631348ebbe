#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/media/format_description.h"
#include "platform/media/memfd_region.h"
#include "platform/media/status.h"

namespace platform::media {

// Where one plane lies in a pixel buffer's memory.
struct PlaneLayout {
    std::size_t offset = 0;
    std::size_t bytesPerRow = 0;
    std::int32_t width = 0;   // in samples (CbCr pairs for the chroma plane)
    std::int32_t height = 0;  // in rows
    friend bool operator==(const PlaneLayout&, const PlaneLayout&) = default;
};

inline constexpr std::size_t kMaxPlanes = 2;
// Rows of every plane start on this alignment.
inline constexpr std::size_t kRowAlignment = 64;

// Geometry of a '420v' picture of the given size; both planes in one block.
struct PixelBufferLayout {
    FourCharCode pixelFormat = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::size_t planeCount = 0;
    std::array<PlaneLayout, kMaxPlanes> planes{};
    std::size_t dataSize = 0;  // bytes covering every plane

    static OSStatus make(FourCharCode pixelFormat, std::int32_t width, std::int32_t height,
                         PixelBufferLayout* out);
    // True when the planes lie inside dataSize and do not overlap; used on
    // layouts that arrive from other processes.
    bool isConsistent() const;
    friend bool operator==(const PixelBufferLayout&, const PixelBufferLayout&) = default;
};

// A picture in shared memory. Reference counted through CVPixelBufferRef;
// whatever the buffer's creator attached as its release action (return to a
// pool, a release message to another process) runs when the last reference
// goes. Plane memory is writable only in the process that created it.
//
// Thread rules: geometry and memory are immutable handles, callable from any
// thread; writing the pixels while another thread reads them is the caller's
// business, as with any frame memory.
class CVPixelBuffer {
public:
    using ReleaseAction = std::function<void()>;

    CVPixelBuffer(MemfdRegionRef region, const PixelBufferLayout& layout, ReleaseAction onRelease);
    ~CVPixelBuffer();
    CVPixelBuffer(const CVPixelBuffer&) = delete;
    CVPixelBuffer& operator=(const CVPixelBuffer&) = delete;

    const PixelBufferLayout& layout() const { return layout_; }
    const MemfdRegionRef& region() const { return region_; }
    bool isWritable() const { return region_->isWritable(); }
    std::uint8_t* planeAddress(std::size_t plane) const;

    std::atomic<int>& lockCount() { return lockCount_; }

private:
    MemfdRegionRef region_;
    PixelBufferLayout layout_;
    ReleaseAction onRelease_;
    std::atomic<int> lockCount_{0};
};

using CVPixelBufferRef = std::shared_ptr<CVPixelBuffer>;
using CVImageBufferRef = CVPixelBufferRef;

inline constexpr std::uint32_t kCVPixelBufferLock_ReadOnly = 0x1;

// flags 0 locks for reading and writing (refused with kPermissionDenied on a
// buffer received from another process); kCVPixelBufferLock_ReadOnly for reading.
OSStatus CVPixelBufferLockBaseAddress(const CVPixelBufferRef& buffer, std::uint32_t lockFlags);
OSStatus CVPixelBufferUnlockBaseAddress(const CVPixelBufferRef& buffer, std::uint32_t lockFlags);
std::size_t CVPixelBufferGetPlaneCount(const CVPixelBufferRef& buffer);
// Plane geometry; 0 or nullptr for a plane index out of range.
void* CVPixelBufferGetBaseAddressOfPlane(const CVPixelBufferRef& buffer, std::size_t plane);
std::size_t CVPixelBufferGetBytesPerRowOfPlane(const CVPixelBufferRef& buffer, std::size_t plane);
std::size_t CVPixelBufferGetWidthOfPlane(const CVPixelBufferRef& buffer, std::size_t plane);
std::size_t CVPixelBufferGetHeightOfPlane(const CVPixelBufferRef& buffer, std::size_t plane);
std::size_t CVPixelBufferGetWidth(const CVPixelBufferRef& buffer);
std::size_t CVPixelBufferGetHeight(const CVPixelBufferRef& buffer);
FourCharCode CVPixelBufferGetPixelFormatType(const CVPixelBufferRef& buffer);

}  // namespace platform::media
