/*
 * Tests CVPixelBufferPool with the bi-planar 420v format. Buffers take the pool's geometry and
 * live in their own named memfd region, and rows are padded. Memory is reused only after every
 * reference to a buffer is gone, including a sample buffer's. An optional threshold refuses new
 * buffers while that many are out, and a buffer keeps its memory after its pool is gone. In every
 * state this file checks, the statistics satisfy allocated = outstanding + available.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/media/pixel_buffer_pool.h"
#include "platform/media/sample_buffer.h"

namespace platform::media {
namespace {

constexpr FourCharCode k420v = kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;

CVPixelBufferPoolRef makePool(std::int32_t width, std::int32_t height,
                              std::optional<std::size_t> threshold = std::nullopt) {
    PixelBufferAttributes attributes;
    attributes.width = width;
    attributes.height = height;
    attributes.pixelFormatType = k420v;
    attributes.ioSurfaceProperties = true;
    PixelBufferPoolAttributes poolAttributes;
    poolAttributes.allocationThreshold = threshold;
    CVPixelBufferPoolRef pool;
    EXPECT_EQ(CVPixelBufferPoolCreate(&poolAttributes, &attributes, &pool), kNoErr);
    return pool;
}

CVPixelBufferRef take(const CVPixelBufferPoolRef& pool) {
    CVPixelBufferRef buffer;
    EXPECT_EQ(CVPixelBufferPoolCreatePixelBuffer(pool, &buffer), kNoErr);
    return buffer;
}

// Returns an empty string when the link cannot be read, which then fails the prefix checks. The
// zeroed buffer and the size − 1 limit give the target a terminator.
std::string fdTarget(int fd) {
    char target[256] = {};
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (readlink(path.c_str(), target, sizeof target - 1) < 0) {
        return {};
    }
    return target;
}

TEST(CVPixelBufferPool, BuffersHaveThePoolsGeometryInTheirOwnMemory) {
    CVPixelBufferPoolRef full = makePool(1920, 1080);
    CVPixelBufferPoolRef half = makePool(960, 540);
    ASSERT_NE(full, nullptr);
    ASSERT_NE(half, nullptr);

    CVPixelBufferRef a = take(full);
    CVPixelBufferRef b = take(half);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    struct Expect {
        // Holds references to a and b, which outlive the loop.
        const CVPixelBufferRef& buffer;
        std::size_t width;
        std::size_t height;
        const char* name;
    };
    for (const Expect& e : {Expect{a, 1920, 1080, "/memfd:orvik-pixelbuffer-1920x1080"},
                            Expect{b, 960, 540, "/memfd:orvik-pixelbuffer-960x540"}}) {
        EXPECT_EQ(CVPixelBufferGetPixelFormatType(e.buffer), k420v);
        EXPECT_EQ(CVPixelBufferGetPlaneCount(e.buffer), 2u);
        EXPECT_EQ(CVPixelBufferGetWidth(e.buffer), e.width);
        EXPECT_EQ(CVPixelBufferGetHeight(e.buffer), e.height);
        EXPECT_EQ(CVPixelBufferGetWidthOfPlane(e.buffer, 0), e.width);
        EXPECT_EQ(CVPixelBufferGetHeightOfPlane(e.buffer, 0), e.height);
        // Plane 1 is half the width and half the height. Its row must still hold at least width
        // bytes, as the bytes-per-row check below requires.
        EXPECT_EQ(CVPixelBufferGetWidthOfPlane(e.buffer, 1), e.width / 2);
        EXPECT_EQ(CVPixelBufferGetHeightOfPlane(e.buffer, 1), e.height / 2);
        EXPECT_GE(CVPixelBufferGetBytesPerRowOfPlane(e.buffer, 0), e.width);
        EXPECT_GE(CVPixelBufferGetBytesPerRowOfPlane(e.buffer, 1), e.width);
        EXPECT_TRUE(e.buffer->isWritable());
        EXPECT_TRUE(e.buffer->layout().isConsistent());
        // The region may be larger than the layout's data, but never smaller.
        EXPECT_GE(e.buffer->region()->size(), e.buffer->layout().dataSize);
        EXPECT_EQ(fdTarget(e.buffer->region()->fd()).rfind(e.name, 0), 0u)
            << fdTarget(e.buffer->region()->fd());
    }
    EXPECT_EQ(full->layout(), a->layout());
    EXPECT_EQ(half->layout(), b->layout());

    // Independent pools, independent memory: writing every byte of one
    // buffer's planes leaves the other untouched.
    EXPECT_NE(a->region()->id(), b->region()->id());
    EXPECT_NE(a->region()->fd(), b->region()->fd());
    // b is filled first, then a. Row 269 is the last chroma row of b (540 / 2 = 270 rows), so if
    // it still holds 0x10, a's write never reached b's memory.
    std::memset(b->planeAddress(0), 0x10, b->layout().dataSize);
    std::memset(a->planeAddress(0), 0xeb, a->layout().dataSize);
    EXPECT_EQ(b->planeAddress(1)[b->layout().planes[1].bytesPerRow * 269], 0x10);
}

TEST(CVPixelBufferPool, PadsRowsOfWidthsOffTheAlignment) {
    CVPixelBufferRef buffer = take(makePool(1000, 500));
    ASSERT_NE(buffer, nullptr);
    // A 1000-byte row is padded to 1024. Plane 1 holds 500 two-byte chroma pairs, also 1000 bytes,
    // and is padded the same way.
    EXPECT_EQ(CVPixelBufferGetBytesPerRowOfPlane(buffer, 0), 1024u);
    EXPECT_EQ(CVPixelBufferGetBytesPerRowOfPlane(buffer, 1), 1024u);
    EXPECT_EQ(CVPixelBufferGetWidth(buffer), 1000u);
}

TEST(CVPixelBufferPool, RecyclesMemoryOnlyAfterTheLastReferenceDrops) {
    CVPixelBufferPoolRef pool = makePool(1920, 1080);
    CVPixelBufferRef first = take(pool);
    const std::uint64_t firstId = first->region()->id();

    // A frame in flight: a sample buffer (and through it a queue) keeps the
    // pixel buffer, so its memory must not be handed out again.
    CMVideoFormatDescriptionRef format;
    ASSERT_EQ(CMVideoFormatDescriptionCreate(k420v, 1920, 1080, nullptr, &format), kNoErr);
    const CMSampleTimingInfo timing{CMTimeMake(1, 30), CMTimeMake(0, 30), kCMTimeInvalid};
    CMSampleBufferRef sample;
    ASSERT_EQ(
        CMSampleBufferCreateForImageBuffer(first, true, nullptr, nullptr, format, &timing, &sample),
        kNoErr);
    // The sample still holds the buffer, so it stays outstanding (1) and nothing is available (0).
    first.reset();
    EXPECT_EQ(pool->statistics().outstanding, 1u);
    EXPECT_EQ(pool->statistics().available, 0u);

    CVPixelBufferRef second = take(pool);
    // The first buffer's memory is still in use, so the pool allocates a second region.
    EXPECT_NE(second->region()->id(), firstId);
    EXPECT_EQ(pool->statistics().allocated, 2u);

    // The last reference to the first buffer drops here, so its region moves to available:
    // outstanding 1 (second), available 1.
    sample.reset();
    EXPECT_EQ(pool->statistics().outstanding, 1u);
    EXPECT_EQ(pool->statistics().available, 1u);

    CVPixelBufferRef third = take(pool);
    // The freed region is handed out again instead of a third one being allocated, so the totals
    // end at 2 allocated, 2 out and 0 available.
    EXPECT_EQ(third->region()->id(), firstId);
    const CVPixelBufferPool::Statistics stats = pool->statistics();
    EXPECT_EQ(stats.allocated, 2u);
    EXPECT_EQ(stats.outstanding, 2u);
    EXPECT_EQ(stats.available, 0u);
}

TEST(CVPixelBufferPool, ThresholdRefusesUntilABufferComesBack) {
    CVPixelBufferPoolRef pool = makePool(640, 480, 2);
    CVPixelBufferRef a = take(pool);
    CVPixelBufferRef b = take(pool);
    CVPixelBufferRef refused;
    // With 2 out against a threshold of 2, the request is refused and refused is set to null.
    EXPECT_EQ(CVPixelBufferPoolCreatePixelBuffer(pool, &refused), status::kPoolExhausted);
    EXPECT_EQ(refused, nullptr);
    EXPECT_EQ(pool->statistics().outstanding, 2u);

    const std::uint64_t bId = b->region()->id();
    b.reset();
    CVPixelBufferRef c = take(pool);
    // c gets b's returned memory, which brings the count back to 2 out, so the next request is
    // refused again.
    EXPECT_EQ(c->region()->id(), bId);
    EXPECT_EQ(CVPixelBufferPoolCreatePixelBuffer(pool, &refused), status::kPoolExhausted);

    // Removing the threshold lets d allocate a third region.
    pool->setAllocationThreshold(std::nullopt);
    CVPixelBufferRef d = take(pool);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(pool->statistics().allocated, 3u);
    // With a, c and d out, a threshold of 1 refuses further buffers.
    pool->setAllocationThreshold(1);
    EXPECT_EQ(CVPixelBufferPoolCreatePixelBuffer(pool, &refused), status::kPoolExhausted);
}

TEST(CVPixelBufferPool, BuffersOutliveThePool) {
    CVPixelBufferPoolRef pool = makePool(64, 64);
    CVPixelBufferRef buffer = take(pool);
    // A weak reference watches the region without keeping it alive.
    std::weak_ptr<MemfdRegion> region = buffer->region();
    pool.reset();
    buffer->planeAddress(0)[0] = 1;
    buffer.reset();
    // Once its pool is gone, a released buffer's memory is freed instead of being kept for reuse.
    EXPECT_TRUE(region.expired()) << "memory of a buffer whose pool is gone must be freed";
}

TEST(CVPixelBufferPool, CreateNeedsCompleteAttributes) {
    struct Case {
        const char* what;
        PixelBufferAttributes attributes;
        OSStatus expected;
    };
    // Width, height and format are all required. The height must be even and the width nonzero,
    // and any format other than 420v is reported as unsupported rather than invalid.
    const Case cases[] = {
        {"no width", {std::nullopt, 1080, k420v, false}, status::kInvalidArgument},
        {"no height", {1920, std::nullopt, k420v, false}, status::kInvalidArgument},
        {"no format", {1920, 1080, std::nullopt, false}, status::kInvalidArgument},
        {"odd height", {1920, 1081, k420v, false}, status::kInvalidArgument},
        {"zero width", {0, 1080, k420v, false}, status::kInvalidArgument},
        {"other format", {1920, 1080, fourCC("BGRA"), false}, status::kUnsupportedPixelFormat},
        {"complete", {1920, 1080, k420v, false}, kNoErr},
    };
    for (const Case& c : cases) {
        CVPixelBufferPoolRef pool;
        EXPECT_EQ(CVPixelBufferPoolCreate(nullptr, &c.attributes, &pool), c.expected) << c.what;
        // The out pointer is set only when creation succeeds.
        EXPECT_EQ(pool != nullptr, c.expected == kNoErr) << c.what;
    }
    CVPixelBufferPoolRef pool;
    // Pool attributes may be null, as the cases above show, but pixel buffer attributes may not.
    EXPECT_EQ(CVPixelBufferPoolCreate(nullptr, nullptr, &pool), status::kInvalidArgument);
    const PixelBufferAttributes complete{1920, 1080, k420v, false};
    EXPECT_EQ(CVPixelBufferPoolCreate(nullptr, &complete, nullptr), status::kInvalidArgument);
    CVPixelBufferRef buffer;
    EXPECT_EQ(CVPixelBufferPoolCreatePixelBuffer(nullptr, &buffer), status::kInvalidArgument);
    EXPECT_EQ(CVPixelBufferPoolCreatePixelBuffer(makePool(64, 64), nullptr),
              status::kInvalidArgument);
}

}  // namespace
}  // namespace platform::media
