#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/media/unique_fd.h"

namespace platform::cmio::wire {

// Every message on a provider socket (SOCK_SEQPACKET, one message per packet):
//
//   u32 type | u32 bodyLength | u32 requestID | u32 fdCount | body...
//
// All integers little-endian. Bodies are read field by field through
// MessageReader, which refuses to read past the end; a message whose body is
// not consumed exactly, whose type is unknown, whose length does not match the
// packet or whose fds do not match fdCount is a protocol error and closes the
// connection that sent it.
//
// The sink queue's messages (no replies; the socket keeps their order):
//   sinkEnqueue   u32 stream | buffer descriptor (BufferExporter), its fd when
//                 new. The provider holds it after the ones before it; more
//                 than the stream's sink buffer queue size is a protocol error.
//   sinkWithdraw  u32 stream | u64 buffer id: drop the oldest held buffer with
//                 that id, if it is still held.
//   sinkConsumed  u32 stream | u64 buffer id | u64 sequence number (0: the
//                 buffer was refused): the camera took the oldest held buffer
//                 with that id; the client's queue stops counting it.
// While the camera polls a feeder's sink from its queue, the provider sends
// the feeder what one frame tells it in one send at the end of the camera's
// round: the releases of its buffers that came back since the last frame,
// then sinkConsumed and scheduledOutput. A buffer that came back waits for
// that at most about 25 ms (then it goes at a poll), and not at all once the
// feeder stops the stream.
//
// The frame channel: a client may pass, with its hello, one end of a socket
// pair (SOCK_SEQPACKET) that it made. It then sends on that channel, instead
// of on the connection, what needs neither an answer nor prompt reading:
// releaseBuffer, forgetBuffer, sinkEnqueue and sinkWithdraw, in the same
// format and in order, each at most 4096 bytes. The provider reads the channel when it next sends a
// frame or polls a sink queue (which is when it needs what came), or at once
// while the client runs no stream; so a client's frame traffic wakes nothing
// in the provider. readFrameChannel (no body), on the connection, asks the
// provider to read the channel now: after a withdrawal (so the buffer comes
// back at once, as it would without a channel), or when the channel had no
// room.
enum class MessageType : std::uint32_t {
    // client -> provider
    hello = 1,
    getProviderProperties = 2,
    getDevices = 3,
    getDeviceProperties = 4,
    getStreamProperties = 5,
    startStream = 6,
    stopStream = 7,
    releaseBuffer = 8,      // both directions
    sinkEnqueue = 10,       // a buffer the feeder enqueued into a sink queue
    sinkWithdraw = 11,      // the feeder dequeued it again before the camera took it
    readFrameChannel = 12,  // read my frame channel now
    // provider -> client
    reply = 100,
    frame = 101,
    forgetBuffer = 102,  // both directions
    scheduledOutput = 104,
    // Why the provider ends a connection, sent just before it closes it when
    // the client may still read: i32 status, string reason.
    goodbye = 120,
    sinkConsumed = 105,  // the camera took (or refused) a buffer of the sink queue
};

bool isKnownMessageType(std::uint32_t type);

// Both ends must speak the same version; the provider refuses a hello with
// another one and says which it speaks. 4: the device tree carries each
// sink stream's queue capacity.
inline constexpr std::uint32_t kProtocolVersion = 4;
inline constexpr std::size_t kHeaderSize = 16;
inline constexpr std::size_t kMaxMessageSize = 64 * 1024;
inline constexpr std::size_t kMaxFdsPerMessage = 1;
inline constexpr std::size_t kMaxStringLength = 4096;
inline constexpr std::size_t kMaxListLength = 256;

struct Message {
    MessageType type{};
    std::uint32_t requestID = 0;
    std::vector<std::uint8_t> body;
    std::vector<UniqueFD> fds;
};

class MessageWriter {
public:
    explicit MessageWriter(MessageType type, std::uint32_t requestID = 0);

    MessageWriter& u8(std::uint8_t v);
    MessageWriter& u32(std::uint32_t v);
    MessageWriter& i32(std::int32_t v) { return u32(static_cast<std::uint32_t>(v)); }
    MessageWriter& u64(std::uint64_t v);
    MessageWriter& i64(std::int64_t v) { return u64(static_cast<std::uint64_t>(v)); }
    MessageWriter& string(const std::string& v);
    // Attaches an fd (borrowed: it must stay open until the message is sent).
    MessageWriter& fd(int fd);

    Message& message() { return message_; }
    const Message& message() const { return message_; }
    const std::vector<int>& borrowedFds() const { return fds_; }

private:
    Message message_;
    std::vector<int> fds_;
};

// Reads a body front to back. Every read fails (and keeps failing) once the
// body is too short; check ok() / atEnd() before trusting what was read.
class MessageReader {
public:
    explicit MessageReader(const Message& message) : body_(message.body) {}

    std::uint8_t u8();
    std::uint32_t u32();
    std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
    std::uint64_t u64();
    std::int64_t i64() { return static_cast<std::int64_t>(u64()); }
    std::string string();
    // A list length, refused past kMaxListLength.
    std::uint32_t count();

    bool ok() const { return ok_; }
    // True when everything was read and nothing is left over.
    bool atEnd() const { return ok_ && offset_ == body_.size(); }
    void fail() { ok_ = false; }

private:
    bool take(void* out, std::size_t n);

    const std::vector<std::uint8_t>& body_;
    std::size_t offset_ = 0;
    bool ok_ = true;
};

// Encodes header + body into one packet.
std::vector<std::uint8_t> encodePacket(const Message& message, std::size_t fdCount);

enum class DecodeResult { ok, malformed };
// Decodes one received packet whose fds came along; fds are taken into the
// message on success and closed on failure.
DecodeResult decodePacket(const std::uint8_t* data, std::size_t size, std::vector<UniqueFD> fds,
                          Message* out);

}  // namespace platform::cmio::wire
