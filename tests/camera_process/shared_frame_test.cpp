// A capture client holds the camera's frame memory read-only. Whatever it
// tries -- reopening the fd read-write, writing, mapping it writable, punching
// holes, shrinking -- nothing it does reaches what the camera and the other
// clients see.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/cmio/client/hardware.h"
#include "platform/media/memfd_region.h"
#include "platform/media/pixel_buffer.h"
#include "tests/camera_process/camera_process.h"
#include "tests/camera_process/frame_receiver.h"

namespace {

namespace cmio = platform::cmio;
namespace media = platform::media;
using namespace std::chrono_literals;

TEST(SharedFrameTest, ClientCannotWriteAFrameOthersSee) {
    orvik::test::CameraProcess camera;
    std::string error;
    ASSERT_TRUE(camera.start(&error)) << error;
    const auto device = camera.waitForCamera(&error);
    ASSERT_TRUE(device) << error;
    const auto streams = orvik::test::idsProperty(*device, cmio::kCMIODevicePropertyStreams);
    ASSERT_FALSE(streams.empty());

    orvik::test::FrameReceiver receiver(*device, streams[0]);
    ASSERT_EQ(receiver.start(), platform::kNoErr);
    media::CMSampleBufferRef kept;
    ASSERT_TRUE(
        receiver.waitForFrames(1, 10s, [&](const media::CMSampleBufferRef& s) { kept = s; }));
    const media::CVPixelBufferRef& buffer = kept->imageBuffer();
    ASSERT_TRUE(buffer);
    const media::MemfdRegionRef& region = buffer->region();
    const int fd = region->fd();
    const std::size_t size = region->size();
    ASSERT_GE(fd, 0);

    EXPECT_FALSE(buffer->isWritable());
    EXPECT_EQ(media::CVPixelBufferLockBaseAddress(buffer, 0), platform::status::kPermissionDenied);

    const int seals = ::fcntl(fd, F_GET_SEALS);
    ASSERT_GE(seals, 0);
    EXPECT_EQ(seals & (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE),
              F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE);

    // The fd we were given.
    const std::uint8_t byte = 0;
    EXPECT_EQ(::pwrite(fd, &byte, 1, 0), -1);
    EXPECT_EQ(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), MAP_FAILED);
    EXPECT_NE(::mprotect(region->data(), size, PROT_READ | PROT_WRITE), 0)
        << "the library's own mapping could be made writable";

    // The same file reopened through /proc: may open read-write on this kernel,
    // but every way to change the memory is refused by the seals.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const int reopened = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (reopened >= 0) {
        errno = 0;
        EXPECT_EQ(::write(reopened, &byte, 1), -1);
        EXPECT_EQ(errno, EPERM);
        EXPECT_EQ(::pwrite(reopened, &byte, 1, 4096), -1);
        void* mapping = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, reopened, 0);
        EXPECT_EQ(mapping, MAP_FAILED);
        if (mapping != MAP_FAILED) {
            ::munmap(mapping, size);
        }
        EXPECT_NE(::fallocate(reopened, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0,
                              static_cast<off_t>(size)),
                  0)
            << "a hole punched into the frame would zero it for everyone";
        EXPECT_NE(::ftruncate(reopened, 0), 0);
        EXPECT_NE(::ftruncate(reopened, static_cast<off_t>(size) * 2), 0);
        ::close(reopened);
    }

    // A private copy is allowed: its writes stay in this process.
    void* privateCopy = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    ASSERT_NE(privateCopy, MAP_FAILED);
    std::memset(privateCopy, 0, size);
    ::munmap(privateCopy, size);

    // The frame, and the frames that follow it, are untouched.
    EXPECT_EQ(region->data()[buffer->layout().planes[0].offset], 128);
    EXPECT_EQ(region->data()[buffer->layout().planes[1].offset], 128);
    kept.reset();
    const std::size_t before = receiver.frames().size();
    ASSERT_TRUE(receiver.waitForFrames(before + 3, 10s, [](const media::CMSampleBufferRef& s) {
        const auto& b = s->imageBuffer();
        const auto& layout = b->layout();
        const std::uint8_t* data = b->region()->data();
        for (std::size_t plane = 0; plane < layout.planeCount; ++plane) {
            const std::size_t rowBytes =
                static_cast<std::size_t>(layout.planes[plane].width) * (plane + 1);
            for (std::size_t x = 0; x < rowBytes; ++x) {
                ASSERT_EQ(data[layout.planes[plane].offset + x], 128) << "plane " << plane;
            }
        }
    }));
}

}  // namespace
