#pragma once

// Helpers shared by the wire and camera-service tests: raw packets with any
// header and any number of fds, memfds with chosen seals, pipes whose write
// end proves by EOF that every copy of it was closed, and frames from a pool.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/cmio/wire/message.h"
#include "platform/media/format_description.h"
#include "platform/media/pixel_buffer.h"
#include "platform/media/pixel_buffer_pool.h"
#include "platform/media/sample_buffer.h"
#include "platform/media/unique_fd.h"

namespace cmio_test {

using platform::UniqueFD;
namespace media = platform::media;
namespace wire = platform::cmio::wire;

inline constexpr std::int32_t kWidth = 64;
inline constexpr std::int32_t kHeight = 48;
inline constexpr unsigned kGoodSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE;

// A fresh folder under /tmp, removed with everything in it.
class TempDir {
public:
    TempDir() {
        char name[] = "/tmp/orvik-cmio-test-XXXXXX";
        EXPECT_NE(::mkdtemp(name), nullptr);
        path_ = name;
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A pipe: hand out copies of the write end; once every copy is closed the
// read end reports EOF. That is how the tests see that fds were closed.
struct Pipe {
    UniqueFD readEnd;
    UniqueFD writeEnd;

    static Pipe make() {
        int fds[2] = {-1, -1};
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
        return Pipe{UniqueFD(fds[0]), UniqueFD(fds[1])};
    }
    // True when no write end is open anywhere (ours must be closed first).
    bool allWriteEndsClosed() const {
        char c;
        return ::read(readEnd.get(), &c, 1) == 0;
    }
};

// A memfd of `size` bytes whose first byte is `firstByte`, then sealed.
inline UniqueFD makeMemfd(std::size_t size, unsigned seals, std::uint8_t firstByte = 0) {
    UniqueFD fd(::memfd_create("orvik-wire-test", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    EXPECT_TRUE(fd.isValid());
    EXPECT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size)), 0);
    if (size > 0 && firstByte != 0) {
        EXPECT_EQ(::pwrite(fd.get(), &firstByte, 1, 0), 1);
    }
    if (seals != 0) {
        EXPECT_EQ(::fcntl(fd.get(), F_ADD_SEALS, seals), 0);
    }
    return fd;
}

// Little-endian body bytes, like MessageWriter but without its checks.
struct Bytes {
    std::vector<std::uint8_t> v;
    Bytes& u8(std::uint8_t x) {
        v.push_back(x);
        return *this;
    }
    Bytes& u32(std::uint32_t x) {
        for (int i = 0; i < 4; ++i) {
            v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
        }
        return *this;
    }
    Bytes& u64(std::uint64_t x) {
        u32(static_cast<std::uint32_t>(x));
        return u32(static_cast<std::uint32_t>(x >> 32));
    }
    Bytes& str(const std::string& s) {
        u32(static_cast<std::uint32_t>(s.size()));
        v.insert(v.end(), s.begin(), s.end());
        return *this;
    }
    Bytes& raw(const std::vector<std::uint8_t>& more) {
        v.insert(v.end(), more.begin(), more.end());
        return *this;
    }
};

// A packet whose header says whatever the test wants.
inline std::vector<std::uint8_t> packet(std::uint32_t type, const std::vector<std::uint8_t>& body,
                                        std::uint32_t requestID = 0, std::uint32_t fdCount = 0) {
    Bytes b;
    b.u32(type).u32(static_cast<std::uint32_t>(body.size())).u32(requestID).u32(fdCount);
    return b.raw(body).v;
}
inline std::vector<std::uint8_t> packet(wire::MessageType type,
                                        const std::vector<std::uint8_t>& body,
                                        std::uint32_t requestID = 0, std::uint32_t fdCount = 0) {
    return packet(static_cast<std::uint32_t>(type), body, requestID, fdCount);
}

// sendmsg with any number of fds (0 = none); true when the packet went out.
inline bool sendRaw(int socket, const std::vector<std::uint8_t>& bytes,
                    const std::vector<int>& fds = {}) {
    iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    std::vector<std::uint8_t> control(CMSG_SPACE(sizeof(int) * fds.size()));
    if (!fds.empty()) {
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
        cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
        if (cmsg == nullptr) {
            return false;
        }
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        cmsg->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(cmsg), fds.data(), sizeof(int) * fds.size());
    }
    return ::sendmsg(socket, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Writes a layout field by field, so tests can describe layouts that
// PixelBufferLayout cannot hold (e.g. three planes).
struct RawLayout {
    std::uint32_t pixelFormat = media::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;
    std::int32_t width = kWidth;
    std::int32_t height = kHeight;
    struct Plane {
        std::uint64_t offset;
        std::uint64_t bytesPerRow;
        std::int32_t width;
        std::int32_t height;
    };
    std::vector<Plane> planes;
    std::uint64_t dataSize = 0;

    static RawLayout from(const media::PixelBufferLayout& l) {
        RawLayout r;
        r.pixelFormat = l.pixelFormat;
        r.width = l.width;
        r.height = l.height;
        for (std::size_t i = 0; i < l.planeCount; ++i) {
            r.planes.push_back({l.planes[i].offset, l.planes[i].bytesPerRow, l.planes[i].width,
                                l.planes[i].height});
        }
        r.dataSize = l.dataSize;
        return r;
    }
    void write(Bytes& b) const {
        b.u32(pixelFormat)
            .u32(static_cast<std::uint32_t>(width))
            .u32(static_cast<std::uint32_t>(height));
        b.u32(static_cast<std::uint32_t>(planes.size()));
        for (const Plane& p : planes) {
            b.u64(p.offset)
                .u64(p.bytesPerRow)
                .u32(static_cast<std::uint32_t>(p.width))
                .u32(static_cast<std::uint32_t>(p.height));
        }
        b.u64(dataSize);
    }
};

inline media::PixelBufferLayout defaultLayout() {
    media::PixelBufferLayout layout;
    EXPECT_EQ(media::PixelBufferLayout::make(media::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange,
                                             kWidth, kHeight, &layout),
              platform::kNoErr);
    return layout;
}

// The format of the streams in these tests: kWidth x kHeight '420v'.
inline media::CMVideoFormatDescriptionRef defaultFormat() {
    media::CMVideoFormatDescriptionRef format;
    EXPECT_EQ(media::CMVideoFormatDescriptionCreate(
                  media::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, kWidth, kHeight, nullptr,
                  &format),
              platform::kNoErr);
    return format;
}

// A frame descriptor as BufferExporter::write lays it out, every field chosen
// by the test.
struct Descriptor {
    std::uint64_t id = 1;
    std::uint8_t isNew = 1;
    RawLayout layout = RawLayout::from(defaultLayout());
    std::uint32_t codec = media::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;
    std::int32_t width = kWidth;
    std::int32_t height = kHeight;
    std::uint8_t dataReady = 1;

    void write(Bytes& b) const {
        b.u64(id).u8(isNew);
        if (isNew == 1) {
            layout.write(b);
        }
        b.u32(codec).u32(static_cast<std::uint32_t>(width)).u32(static_cast<std::uint32_t>(height));
        for (int t = 0; t < 3; ++t) {  // duration, presentation, decode
            b.u64(static_cast<std::uint64_t>(t)).u32(30).u32(1).u64(0);
        }
        b.u8(dataReady);
    }
    std::vector<std::uint8_t> bytes() const {
        Bytes b;
        write(b);
        return b.v;
    }
};

// Frames of kWidth x kHeight '420v' from one pool.
class FrameSource {
public:
    explicit FrameSource(std::optional<std::size_t> threshold = std::nullopt) {
        media::PixelBufferAttributes attributes;
        attributes.width = kWidth;
        attributes.height = kHeight;
        attributes.pixelFormatType = media::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;
        media::PixelBufferPoolAttributes poolAttributes;
        poolAttributes.allocationThreshold = threshold;
        EXPECT_EQ(media::CVPixelBufferPoolCreate(&poolAttributes, &attributes, &pool_),
                  platform::kNoErr);
    }

    const media::CVPixelBufferPoolRef& pool() const { return pool_; }

    // A new frame whose first luma byte is `mark`; nullptr when the pool is dry.
    media::CMSampleBufferRef frame(std::uint8_t mark = 0) {
        media::CVPixelBufferRef buffer;
        if (pool_->createPixelBuffer(&buffer) != platform::kNoErr) {
            return nullptr;
        }
        return frameOf(buffer, mark);
    }
    media::CMSampleBufferRef frameOf(const media::CVPixelBufferRef& buffer, std::uint8_t mark = 0) {
        if (buffer->isWritable()) {
            buffer->planeAddress(0)[0] = mark;
        }
        media::CMVideoFormatDescriptionRef format;
        EXPECT_EQ(media::CMVideoFormatDescriptionCreate(
                      media::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, kWidth, kHeight,
                      nullptr, &format),
                  platform::kNoErr);
        media::CMSampleTimingInfo timing;
        timing.presentationTimeStamp = media::CMTimeMake(mark, 30);
        media::CMSampleBufferRef sample;
        EXPECT_EQ(media::CMSampleBufferCreateForImageBuffer(buffer, true, nullptr, nullptr, format,
                                                            &timing, &sample),
                  platform::kNoErr);
        return sample;
    }

private:
    media::CVPixelBufferPoolRef pool_;
};

}  // namespace cmio_test
