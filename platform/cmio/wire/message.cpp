/*
 * Encodes and decodes the little-endian packet framing and message bodies. MessageWriter appends
 * fields to a body and collects borrowed fds, and encodePacket puts the 16-byte header in front.
 * decodePacket checks a received header against the packet's size and fds. MessageReader then
 * reads the body field by field with a sticky ok_ flag, so after one short read every later read
 * returns zero or empty.
 */
#include "platform/cmio/wire/message.h"

#include <cstring>

namespace platform::cmio::wire {

namespace {

// Least significant byte first: 0x01020304 is written as 04 03 02 01.
void putU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
}

std::uint32_t getU32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

bool isKnownMessageType(std::uint32_t type) {
    // The enum has a fixed underlying type, so any u32 can be cast to it. The switch lists every
    // enumerator, and any other value falls through to false.
    switch (static_cast<MessageType>(type)) {
        case MessageType::hello:
        case MessageType::getProviderProperties:
        case MessageType::getDevices:
        case MessageType::getDeviceProperties:
        case MessageType::getStreamProperties:
        case MessageType::startStream:
        case MessageType::stopStream:
        case MessageType::releaseBuffer:
        case MessageType::sinkEnqueue:
        case MessageType::sinkWithdraw:
        case MessageType::readFrameChannel:
        case MessageType::reply:
        case MessageType::frame:
        case MessageType::forgetBuffer:
        case MessageType::scheduledOutput:
        case MessageType::goodbye:
        case MessageType::sinkConsumed:
            return true;
    }
    return false;
}

MessageWriter::MessageWriter(MessageType type, std::uint32_t requestID) {
    message_.type = type;
    message_.requestID = requestID;
}

MessageWriter& MessageWriter::u8(std::uint8_t v) {
    message_.body.push_back(v);
    return *this;
}

MessageWriter& MessageWriter::u32(std::uint32_t v) {
    putU32(message_.body, v);
    return *this;
}

MessageWriter& MessageWriter::u64(std::uint64_t v) {
    // Low half first, then high, so a u64 is little-endian across all eight bytes.
    putU32(message_.body, static_cast<std::uint32_t>(v));
    putU32(message_.body, static_cast<std::uint32_t>(v >> 32));
    return *this;
}

MessageWriter& MessageWriter::string(const std::string& v) {
    // Longer strings are cut to kMaxStringLength, the reader's own limit, so a written string
    // always reads back.
    const std::size_t n = v.size() < kMaxStringLength ? v.size() : kMaxStringLength;
    u32(static_cast<std::uint32_t>(n));
    message_.body.insert(message_.body.end(), v.begin(),
                         v.begin() + static_cast<std::ptrdiff_t>(n));
    return *this;
}

MessageWriter& MessageWriter::fd(int fd) {
    fds_.push_back(fd);
    return *this;
}

bool MessageReader::take(void* out, std::size_t n) {
    // Written as size minus offset so a large n cannot overflow. offset_ never passes the size, so
    // the subtraction never wraps. On failure out is zeroed, which is why failed reads return 0.
    if (!ok_ || body_.size() - offset_ < n) {
        ok_ = false;
        std::memset(out, 0, n);
        return false;
    }
    std::memcpy(out, body_.data() + offset_, n);
    offset_ += n;
    return true;
}

std::uint8_t MessageReader::u8() {
    std::uint8_t v = 0;
    take(&v, 1);
    return v;
}

std::uint32_t MessageReader::u32() {
    std::uint8_t b[4];
    if (!take(b, 4)) {
        return 0;
    }
    return getU32(b);
}

std::uint64_t MessageReader::u64() {
    const std::uint64_t low = u32();
    const std::uint64_t high = u32();
    return low | high << 32;
}

std::string MessageReader::string() {
    const std::uint32_t n = u32();
    // The limit and the bytes remaining are both checked before the string is built, so a claimed
    // length never allocates more than the body holds.
    if (!ok_ || n > kMaxStringLength || body_.size() - offset_ < n) {
        ok_ = false;
        return {};
    }
    std::string v(reinterpret_cast<const char*>(body_.data() + offset_), n);
    offset_ += n;
    return v;
}

std::uint32_t MessageReader::count() {
    const std::uint32_t n = u32();
    // An oversized count fails the reader and returns 0, so a loop bounded by it does not run.
    if (n > kMaxListLength) {
        ok_ = false;
        return 0;
    }
    return n;
}

std::vector<std::uint8_t> encodePacket(const Message& message, std::size_t fdCount) {
    std::vector<std::uint8_t> packet;
    // Header order is type, body length, requestID, then fdCount, each 4 bytes, making up
    // kHeaderSize.
    packet.reserve(kHeaderSize + message.body.size());
    putU32(packet, static_cast<std::uint32_t>(message.type));
    putU32(packet, static_cast<std::uint32_t>(message.body.size()));
    putU32(packet, message.requestID);
    putU32(packet, static_cast<std::uint32_t>(fdCount));
    packet.insert(packet.end(), message.body.begin(), message.body.end());
    return packet;
}

DecodeResult decodePacket(const std::uint8_t* data, std::size_t size, std::vector<UniqueFD> fds,
                          Message* out) {
    // The size limit includes the header, so a body is at most 65536 - 16 = 65520 bytes.
    if (size < kHeaderSize || size > kMaxMessageSize) {
        return DecodeResult::malformed;
    }
    const std::uint32_t type = getU32(data);
    const std::uint32_t length = getU32(data + 4);
    const std::uint32_t requestID = getU32(data + 8);
    const std::uint32_t fdCount = getU32(data + 12);
    // length is compared against size - kHeaderSize, which cannot underflow after the check above.
    // fds arrived by value, so on a malformed return they are destroyed here, which closes them.
    if (!isKnownMessageType(type) || length != size - kHeaderSize || fdCount != fds.size() ||
        fdCount > kMaxFdsPerMessage) {
        return DecodeResult::malformed;
    }
    out->type = static_cast<MessageType>(type);
    out->requestID = requestID;
    out->body.assign(data + kHeaderSize, data + size);
    out->fds = std::move(fds);
    return DecodeResult::ok;
}

}  // namespace platform::cmio::wire
