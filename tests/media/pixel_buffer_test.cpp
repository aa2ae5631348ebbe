/*
 * Checks how PixelBufferLayout sizes the two planes of bi-planar video-range frames, and how
 * isConsistent judges layouts it did not produce. It then checks how CVPixelBuffer exposes a
 * layout placed over a memfd region. make fills the layout only on success. A CVPixelBuffer is
 * built from a region, a layout and an optional release action, and its getters, lock count and
 * writability all read from those. The last test hands the same memory to a second buffer through
 * a duplicated fd imported sealed, as a receiving process would see it.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>

#include "platform/media/pixel_buffer.h"

namespace platform::media {
namespace {

constexpr FourCharCode k420v = kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;

TEST(PixelBufferLayout, PlanesArePaddedAlignedAndPageRounded) {
    struct Case {
        std::int32_t width;
        std::int32_t height;
        PlaneLayout luma;
        PlaneLayout chroma;
        std::size_t dataSize;
    };
    // Worked trace for 1920x1080: luma takes 1920*1080 = 2,073,600 bytes, and rounding up to 4096
    // gives the chroma offset 2,076,672. Chroma has half the width and height but the same row
    // bytes, so it ends at 2,076,672 + 1920*540 = 3,113,472, rounded up to 4096 as 3,117,056. The
    // 2x2 case shows rows padded up to 64 bytes and a 1x1 chroma plane.
    const Case cases[] = {
        {1920, 1080, {0, 1920, 1920, 1080}, {2'076'672, 1920, 960, 540}, 3'117'056},
        {960, 540, {0, 960, 960, 540}, {520'192, 960, 480, 270}, 782'336},
        // 1000 is not a multiple of the row alignment: rows padded to 1024.
        {1000, 500, {0, 1024, 1000, 500}, {512'000, 1024, 500, 250}, 770'048},
        {2, 2, {0, 64, 2, 2}, {4096, 64, 1, 1}, 8192},
    };
    for (const Case& c : cases) {
        PixelBufferLayout layout;
        ASSERT_EQ(PixelBufferLayout::make(k420v, c.width, c.height, &layout), kNoErr);
        EXPECT_EQ(layout.pixelFormat, k420v);
        EXPECT_EQ(layout.width, c.width);
        EXPECT_EQ(layout.height, c.height);
        EXPECT_EQ(layout.planeCount, 2u);
        EXPECT_EQ(layout.planes[0], c.luma) << c.width << "x" << c.height;
        EXPECT_EQ(layout.planes[1], c.chroma) << c.width << "x" << c.height;
        EXPECT_EQ(layout.dataSize, c.dataSize) << c.width << "x" << c.height;
        // Alignment must hold for every plane, not only for the sizes listed above.
        for (const PlaneLayout& plane : layout.planes) {
            EXPECT_EQ(plane.offset % kRowAlignment, 0u);
            EXPECT_EQ(plane.bytesPerRow % kRowAlignment, 0u);
        }
        EXPECT_TRUE(layout.isConsistent());
    }
}

// Only the 420v format with positive, even width and height is described; 1921 and 1081 fail just
// for being odd.
TEST(PixelBufferLayout, RefusesWhatItCannotDescribe) {
    struct Case {
        FourCharCode format;
        std::int32_t width;
        std::int32_t height;
        OSStatus expected;
    };
    const Case cases[] = {
        {fourCC("BGRA"), 1920, 1080, status::kUnsupportedPixelFormat},
        {0, 1920, 1080, status::kUnsupportedPixelFormat},
        {k420v, 0, 1080, status::kInvalidArgument},
        {k420v, 1920, 0, status::kInvalidArgument},
        {k420v, -1920, 1080, status::kInvalidArgument},
        {k420v, 1921, 1080, status::kInvalidArgument},
        {k420v, 1920, 1081, status::kInvalidArgument},
    };
    for (const Case& c : cases) {
        PixelBufferLayout layout;
        EXPECT_EQ(PixelBufferLayout::make(c.format, c.width, c.height, &layout), c.expected)
            << c.width << "x" << c.height;
        // A refused call leaves the out layout exactly as default-constructed, so callers never
        // see a half-filled one.
        EXPECT_EQ(layout, PixelBufferLayout{});
    }
    // A null out pointer is reported as an invalid argument rather than written through.
    EXPECT_EQ(PixelBufferLayout::make(k420v, 2, 2, nullptr), status::kInvalidArgument);
}

TEST(PixelBufferLayout, ConsistencyCheckCatchesHostileLayouts) {
    PixelBufferLayout good;
    ASSERT_EQ(PixelBufferLayout::make(k420v, 1920, 1080, &good), kNoErr);
    constexpr std::size_t kHuge = std::numeric_limits<std::size_t>::max();
    struct Case {
        const char* what;
        std::function<void(PixelBufferLayout&)> corrupt;
        bool consistent;
    };
    // Each case names one corruption of the good 1920x1080 layout. Only three stay consistent:
    // swapped plane order, wider rows, and a data size that is not page rounded. Short data,
    // overlap, rows under the needed bytes (chroma needs two bytes per sample, so 1920 for width
    // 960), sizes that overflow size_t, a plane count other than two, another format and plane
    // sizes that disagree with the picture all fail.
    const Case cases[] = {
        {"unchanged", [](PixelBufferLayout&) {}, true},
        {"chroma before luma",
         [](PixelBufferLayout& l) {
             // 1,036,800 is 1920*540, the chroma plane's size, so luma starts right where chroma
             // ends.
             l.planes[1].offset = 0;
             l.planes[0].offset = 1'036'800;
         },
         true},
        {"rows wider than needed",
         [](PixelBufferLayout& l) {
             l.planes[1].bytesPerRow = 2048;
             // The data size is set to the exact end of the wider chroma plane, not rounded to a
             // page, and still passes.
             l.dataSize = l.planes[1].offset + 2048 * 540;
         },
         true},
        {"data size one byte short",
         [](PixelBufferLayout& l) { l.dataSize = l.planes[1].offset + 1920 * 540 - 1; }, false},
        {"no data", [](PixelBufferLayout& l) { l.dataSize = 0; }, false},
        {"planes overlap", [](PixelBufferLayout& l) { l.planes[1].offset = 4096; }, false},
        {"same plane twice", [](PixelBufferLayout& l) { l.planes[1].offset = 0; }, false},
        {"luma rows too short", [](PixelBufferLayout& l) { l.planes[0].bytesPerRow = 1919; },
         false},
        {"chroma rows hold pairs", [](PixelBufferLayout& l) { l.planes[1].bytesPerRow = 960; },
         false},
        {"offset overflows", [](PixelBufferLayout& l) { l.planes[1].offset = kHuge - 100; }, false},
        {"row bytes overflow", [](PixelBufferLayout& l) { l.planes[0].bytesPerRow = kHuge / 2; },
         false},
        {"too many planes", [](PixelBufferLayout& l) { l.planeCount = 3; }, false},
        {"one plane", [](PixelBufferLayout& l) { l.planeCount = 1; }, false},
        {"other format", [](PixelBufferLayout& l) { l.pixelFormat = fourCC("BGRA"); }, false},
        {"plane narrower than picture", [](PixelBufferLayout& l) { l.planes[0].width = 1000; },
         false},
        {"chroma taller than picture", [](PixelBufferLayout& l) { l.planes[1].height = 1080; },
         false},
        {"picture larger than planes",
         [](PixelBufferLayout& l) {
             // Plane sizes are left at 1920x1080, so they no longer cover the picture.
             l.width = 3840;
             l.height = 2160;
         },
         false},
        {"negative plane height", [](PixelBufferLayout& l) { l.planes[0].height = -1080; }, false},
        {"negative size",
         [](PixelBufferLayout& l) {
             // Widths are changed together so they still agree with each other; only their sign
             // makes this fail.
             l.width = -1920;
             l.planes[0].width = -1920;
             l.planes[1].width = -960;
         },
         false},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh copy of the good layout, so corruptions never pile up.
        PixelBufferLayout layout = good;
        c.corrupt(layout);
        EXPECT_EQ(layout.isConsistent(), c.consistent) << c.what;
    }
}

// Keeps the region alongside the buffer so a test can reach its fd.
struct TestBuffer {
    MemfdRegionRef region;
    CVPixelBufferRef buffer;
};

// Builds a 64x32 buffer over a new memfd region sized to the layout; the optional action is handed
// to the buffer to run on release.
TestBuffer makeBuffer(std::function<void()> onRelease = nullptr) {
    PixelBufferLayout layout;
    EXPECT_EQ(PixelBufferLayout::make(k420v, 64, 32, &layout), kNoErr);
    MemfdRegionRef region;
    EXPECT_EQ(MemfdRegion::create("orvik-test-buffer", layout.dataSize, &region), kNoErr);
    return {region, std::make_shared<CVPixelBuffer>(region, layout, std::move(onRelease))};
}

TEST(CVPixelBuffer, GettersFollowTheLayout) {
    CVPixelBufferRef buffer = makeBuffer().buffer;
    EXPECT_EQ(CVPixelBufferGetPlaneCount(buffer), 2u);
    EXPECT_EQ(CVPixelBufferGetWidth(buffer), 64u);
    EXPECT_EQ(CVPixelBufferGetHeight(buffer), 32u);
    EXPECT_EQ(CVPixelBufferGetPixelFormatType(buffer), k420v);
    // The chroma plane of a 64x32 picture is 32x16 samples with 64 row bytes, two per sample.
    EXPECT_EQ(CVPixelBufferGetWidthOfPlane(buffer, 1), 32u);
    EXPECT_EQ(CVPixelBufferGetHeightOfPlane(buffer, 1), 16u);
    EXPECT_EQ(CVPixelBufferGetBytesPerRowOfPlane(buffer, 1), 64u);
    auto* base = static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 0));
    EXPECT_EQ(base, buffer->region()->data());
    // Plane 1 lies at its layout offset from the start of the region's data.
    EXPECT_EQ(static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 1)),
              base + buffer->layout().planes[1].offset);

    // Out of range plane and no buffer: zero and null, never a crash.
    EXPECT_EQ(CVPixelBufferGetBaseAddressOfPlane(buffer, 2), nullptr);
    EXPECT_EQ(CVPixelBufferGetBytesPerRowOfPlane(buffer, 2), 0u);
    EXPECT_EQ(CVPixelBufferGetWidthOfPlane(buffer, 2), 0u);
    EXPECT_EQ(CVPixelBufferGetHeightOfPlane(buffer, 2), 0u);
    // A default-constructed ref is null.
    const CVPixelBufferRef none;
    EXPECT_EQ(CVPixelBufferGetPlaneCount(none), 0u);
    EXPECT_EQ(CVPixelBufferGetWidth(none), 0u);
    EXPECT_EQ(CVPixelBufferGetHeight(none), 0u);
    EXPECT_EQ(CVPixelBufferGetPixelFormatType(none), 0u);
    EXPECT_EQ(CVPixelBufferGetBaseAddressOfPlane(none, 0), nullptr);
}

// CVPixelBufferRef is a shared pointer here, so the action waits for the last copy to go, not the
// first reset.
TEST(CVPixelBuffer, ReleaseActionRunsOnceWhenTheLastReferenceGoes) {
    int released = 0;
    CVPixelBufferRef buffer = makeBuffer([&released] { ++released; }).buffer;
    CVPixelBufferRef second = buffer;
    buffer.reset();
    EXPECT_EQ(released, 0);
    second.reset();
    EXPECT_EQ(released, 1);
}

TEST(CVPixelBuffer, LockingFollowsWhoMayWrite) {
    TestBuffer owned = makeBuffer();
    EXPECT_EQ(CVPixelBufferUnlockBaseAddress(owned.buffer, 0), status::kBufferNotLocked);
    EXPECT_EQ(CVPixelBufferLockBaseAddress(owned.buffer, 0), kNoErr);
    // Read-only and writable locks add to one count, and each unlock removes one; unlocking at
    // zero reports kBufferNotLocked.
    EXPECT_EQ(CVPixelBufferLockBaseAddress(owned.buffer, kCVPixelBufferLock_ReadOnly), kNoErr);
    EXPECT_EQ(owned.buffer->lockCount().load(), 2);
    EXPECT_EQ(CVPixelBufferUnlockBaseAddress(owned.buffer, kCVPixelBufferLock_ReadOnly), kNoErr);
    EXPECT_EQ(CVPixelBufferUnlockBaseAddress(owned.buffer, 0), kNoErr);
    EXPECT_EQ(CVPixelBufferUnlockBaseAddress(owned.buffer, 0), status::kBufferNotLocked);
    EXPECT_EQ(owned.buffer->lockCount().load(), 0);
    // An unknown flag bit is refused rather than ignored.
    EXPECT_EQ(CVPixelBufferLockBaseAddress(owned.buffer, 0x8), status::kInvalidArgument);
    EXPECT_EQ(CVPixelBufferLockBaseAddress(nullptr, 0), status::kInvalidArgument);
    EXPECT_EQ(CVPixelBufferUnlockBaseAddress(nullptr, 0), status::kInvalidArgument);

    // The same memory as another process receives it.
    static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(owned.buffer, 1))[0] = 0x80;
    MemfdRegionRef imported;
    // A duplicate of the fd is handed over, so the owned region keeps its own descriptor while the
    // import takes ownership of the copy.
    ASSERT_EQ(MemfdRegion::importSealed(UniqueFD(fcntl(owned.region->fd(), F_DUPFD_CLOEXEC, 0)),
                                        owned.buffer->layout().dataSize, &imported),
              kNoErr);
    auto received = std::make_shared<CVPixelBuffer>(imported, owned.buffer->layout(), nullptr);
    EXPECT_FALSE(received->isWritable());
    // A sealed import refuses a writable lock and leaves the count at zero, yet a read-only lock
    // succeeds.
    EXPECT_EQ(CVPixelBufferLockBaseAddress(received, 0), status::kPermissionDenied);
    EXPECT_EQ(received->lockCount().load(), 0);
    EXPECT_EQ(CVPixelBufferLockBaseAddress(received, kCVPixelBufferLock_ReadOnly), kNoErr);
    // The byte written through the owned mapping is visible here, so both buffers map the same
    // memory.
    EXPECT_EQ(static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(received, 1))[0], 0x80);
    EXPECT_EQ(CVPixelBufferUnlockBaseAddress(received, kCVPixelBufferLock_ReadOnly), kNoErr);
}

}  // namespace
}  // namespace platform::media
