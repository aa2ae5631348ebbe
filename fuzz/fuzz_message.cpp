// Packets as the socket layer hands them over: decodePacket, then the reads
// each handler (service and client library) makes on a body of that type.
//
// Input: byte 0 says how many fds came with the packet (0-2); the rest is the
// packet.

#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/cmio/wire/buffer_importer.h"
#include "platform/cmio/wire/message.h"
#include "platform/cmio/wire/property_codec.h"
#include "platform/cmio/wire/sample_codec.h"

namespace {

using namespace platform;
using namespace platform::cmio::wire;

// The client library's reading of a getDevices reply.
void readDeviceList(MessageReader& r) {
    // Status first, then the device count. Every count loop also stops once the reader fails, so a
    // huge claimed count ends after the first failed read.
    r.i32();
    const std::uint32_t devices = r.count();
    for (std::uint32_t d = 0; d < devices && r.ok(); ++d) {
        r.u32();
        r.string();
        r.string();
        const std::uint32_t streams = r.count();
        for (std::uint32_t s = 0; s < streams && r.ok(); ++s) {
            r.u32();
            r.string();
            r.u32();
            const std::uint32_t formats = r.count();
            for (std::uint32_t f = 0; f < formats && r.ok(); ++f) {
                readFormat(r);
                readTime(r);
                readTime(r);
            }
        }
    }
    r.atEnd();
}

// A fresh importer per descriptor, with 64 registrations and a no-op release, so no registration
// carries over between packets. The expected format is 4:2:0 biplanar at 1920x1080.
void readFrameDescriptor(MessageReader& r, Message& m) {
    BufferImporter importer(64, [](std::uint64_t) {});
    static const media::CMVideoFormatDescriptionRef expected = [] {
        media::CMVideoFormatDescriptionRef f;
        media::CMVideoFormatDescriptionCreate(
            media::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 1920, 1080, nullptr, &f);
        return f;
    }();
    const media::CMSampleBufferRef sample = importer.read(r, m.fds, expected, nullptr);
    // A sample returned after the reader failed would be a frame built from bytes that were never
    // read.
    if (sample && !r.ok()) {
        orvik::fuzz::violated("a sample from a failed reader");
    }
}

// Reads each field in the order the handler for that type would. Types with no case here read
// nothing before the final atEnd.
void walk(Message& m) {
    MessageReader r(m);
    switch (m.type) {
        case MessageType::hello:
            r.u32();
            r.string();
            break;
        case MessageType::getProviderProperties:
            readKeys(r);
            break;
        case MessageType::getDevices:
        case MessageType::readFrameChannel:
            break;
        case MessageType::getDeviceProperties:
        case MessageType::getStreamProperties:
            r.u32();
            readKeys(r);
            break;
        case MessageType::startStream:
        case MessageType::stopStream:
            r.u32();
            break;
        case MessageType::sinkWithdraw:
            r.u32();
            r.u64();
            break;
        case MessageType::sinkConsumed:
            r.u32();
            r.u64();
            r.u64();
            break;
        case MessageType::sinkEnqueue:
            r.u32();
            readFrameDescriptor(r, m);
            break;
        case MessageType::releaseBuffer:
        case MessageType::forgetBuffer:
            r.u64();
            break;
        // Each of the four readers starts at the beginning of the body, independently of r.
        case MessageType::reply: {
            // A reply's body depends on the request; try every reading.
            MessageReader hello(m);
            hello.i32();
            hello.u64();
            hello.atEnd();
            MessageReader dictionary(m);
            dictionary.i32();
            readDictionary(dictionary);
            dictionary.atEnd();
            MessageReader error(m);
            error.i32();
            error.string();
            error.atEnd();
            MessageReader devices(m);
            readDeviceList(devices);
            break;
        }
        // A frame carries four header fields ahead of its buffer descriptor.
        case MessageType::frame:
            r.u32();
            r.u32();
            r.u64();
            r.u64();
            readFrameDescriptor(r, m);
            break;
        case MessageType::scheduledOutput:
            r.u32();
            r.u64();
            r.u64();
            break;
        case MessageType::goodbye:
            r.i32();
            r.string();
            break;
    }
    // The result is not checked; the call only exercises the end-of-body test.
    r.atEnd();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    {
        std::vector<UniqueFD> fds;
        // data[0] % 3 gives 0 to 2 /dev/null fds; for example, 5 gives 2.
        for (unsigned i = 0; i < data[0] % 3u; ++i) {
            fds.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        }
        Message m;
        if (decodePacket(data + 1, size - 1, std::move(fds), &m) == DecodeResult::ok) {
            // The decoded body plus the fixed header must account for every byte of the packet.
            if (m.body.size() + kHeaderSize != size - 1) {
                orvik::fuzz::violated("decoded body does not match the packet");
            }
            walk(m);
        }
    }
    // Checked after the block closes, so the message and its fds have been destroyed.
    orvik::fuzz::checkNoFdLeak();
    return 0;
}
