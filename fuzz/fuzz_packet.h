#pragma once

// Packets as the socket layer hands them over, for the targets that read one
// message family each. Input: byte 0 says how many fds came with the packet
// (0-2); the rest is the packet.

#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/cmio/wire/buffer_importer.h"
#include "platform/cmio/wire/message.h"
#include "platform/cmio/wire/messages.h"

namespace orvik::fuzz {

// Decodes the packet and hands the message to `read`; checks for leaked fds
// afterwards.
template <typename Read>
void withPacket(const std::uint8_t* data, std::size_t size, Read read) {
    using namespace platform::cmio::wire;
    if (size < 1) {
        return;
    }
    {
        std::vector<platform::UniqueFD> fds;
        for (unsigned i = 0; i < data[0] % 3u; ++i) {
            fds.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        }
        Message m;
        if (decodePacket(data + 1, size - 1, std::move(fds), &m) == DecodeResult::ok) {
            if (m.body.size() + kHeaderSize != size - 1) {
                violated("decoded body does not match the packet");
            }
            read(m);
        }
    }
    checkNoFdLeak();
}

// The buffer descriptor that follows a frame or a sink enqueue, read as both
// ends read it.
inline void readBufferDescriptor(platform::cmio::wire::MessageReader& r,
                                 platform::cmio::wire::Message& m) {
    using namespace platform;
    cmio::wire::BufferImporter importer(64, [](std::uint64_t) {});
    static const media::CMVideoFormatDescriptionRef expected = [] {
        media::CMVideoFormatDescriptionRef f;
        media::CMVideoFormatDescriptionCreate(
            media::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 1920, 1080, nullptr, &f);
        return f;
    }();
    const media::CMSampleBufferRef sample = importer.read(r, m.fds, expected, nullptr);
    if (sample && !r.ok()) {
        violated("a sample from a failed reader");
    }
}

// What decode() accepted must encode to a message that decodes again and
// encodes to the same bytes (key sets and dictionaries may come shorter
// than they were sent: a repeated key counts once).
template <typename T>
void checkRoundTrip(const T& decoded) {
    using namespace platform::cmio::wire;
    const MessageWriter once = encode(decoded);
    const std::optional<T> again = decode<T>(once.message());
    if (!again) {
        violated("a message the writer wrote is refused by the reader");
    }
    if (encode(*again).message().body != once.message().body) {
        violated("an accepted message does not survive a round trip");
    }
}

// Reads the message as a T; what the reader accepts must round-trip.
template <typename T>
void decodeAs(const platform::cmio::wire::Message& m) {
    if (const std::optional<T> decoded = platform::cmio::wire::decode<T>(m)) {
        checkRoundTrip(*decoded);
    }
}

}  // namespace orvik::fuzz
