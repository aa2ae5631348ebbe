#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/cmio/wire/device_tree_codec.h"
#include "platform/cmio/wire/message.h"
#include "platform/cmio/wire/property_values.h"

namespace platform::cmio::wire {

// Every message of a provider socket as a struct: what it carries, how it is
// written and how it is read, side by side, so the provider and the client
// library cannot spell a layout two ways. message.h describes the framing
// and the order rules; each struct below is one body.
//
// Each struct has kType, write() (appends the body) and read() (takes the
// body from a reader; nullopt once the reader failed). encode() makes the
// whole message, decode() reads one that must hold exactly that body and no
// fds beyond what the struct allows (kMaxFds).
//
// Frame and SinkEnqueue are headers: a buffer descriptor follows them,
// written by BufferExporter and read by BufferImporter, with its fd when the
// buffer is new.

template <typename T>
MessageWriter encode(const T& message, std::uint32_t requestID = 0) {
    MessageWriter w(T::kType, requestID);
    message.write(w);
    return w;
}

template <typename T>
std::optional<T> decode(const Message& message) {
    if (message.type != T::kType || message.fds.size() > T::kMaxFds) {
        return std::nullopt;
    }
    MessageReader r(message);
    std::optional<T> out = T::read(r);
    if (!r.atEnd()) {
        return std::nullopt;
    }
    return out;
}

// ---- client -> provider ----

// The first message of a connection. Its one optional fd is the client's end
// of the frame channel (message.h).
struct Hello {
    static constexpr MessageType kType = MessageType::hello;
    static constexpr std::size_t kMaxFds = 1;
    std::uint32_t version = kProtocolVersion;
    std::string processName;

    void write(MessageWriter& w) const;
    static std::optional<Hello> read(MessageReader& r);
};

struct GetProviderProperties {
    static constexpr MessageType kType = MessageType::getProviderProperties;
    static constexpr std::size_t kMaxFds = 0;
    PropertyKeys keys;

    void write(MessageWriter& w) const;
    static std::optional<GetProviderProperties> read(MessageReader& r);
};

struct GetDeviceProperties {
    static constexpr MessageType kType = MessageType::getDeviceProperties;
    static constexpr std::size_t kMaxFds = 0;
    std::uint32_t device = 0;
    PropertyKeys keys;

    void write(MessageWriter& w) const;
    static std::optional<GetDeviceProperties> read(MessageReader& r);
};

struct GetStreamProperties {
    static constexpr MessageType kType = MessageType::getStreamProperties;
    static constexpr std::size_t kMaxFds = 0;
    std::uint32_t stream = 0;
    PropertyKeys keys;

    void write(MessageWriter& w) const;
    static std::optional<GetStreamProperties> read(MessageReader& r);
};

struct GetDevices {
    static constexpr MessageType kType = MessageType::getDevices;
    static constexpr std::size_t kMaxFds = 0;

    void write(MessageWriter&) const {}
    static std::optional<GetDevices> read(MessageReader& r);
};

struct StartStream {
    static constexpr MessageType kType = MessageType::startStream;
    static constexpr std::size_t kMaxFds = 0;
    std::uint32_t stream = 0;

    void write(MessageWriter& w) const;
    static std::optional<StartStream> read(MessageReader& r);
};

struct StopStream {
    static constexpr MessageType kType = MessageType::stopStream;
    static constexpr std::size_t kMaxFds = 0;
    std::uint32_t stream = 0;

    void write(MessageWriter& w) const;
    static std::optional<StopStream> read(MessageReader& r);
};

// Followed by a buffer descriptor.
struct SinkEnqueue {
    static constexpr MessageType kType = MessageType::sinkEnqueue;
    static constexpr std::size_t kMaxFds = kMaxFdsPerMessage;
    std::uint32_t stream = 0;

    void write(MessageWriter& w) const;
    static std::optional<SinkEnqueue> read(MessageReader& r);
};

struct SinkWithdraw {
    static constexpr MessageType kType = MessageType::sinkWithdraw;
    static constexpr std::size_t kMaxFds = 0;
    std::uint32_t stream = 0;
    std::uint64_t bufferID = 0;

    void write(MessageWriter& w) const;
    static std::optional<SinkWithdraw> read(MessageReader& r);
};

struct ReadFrameChannel {
    static constexpr MessageType kType = MessageType::readFrameChannel;
    static constexpr std::size_t kMaxFds = 0;

    void write(MessageWriter&) const {}
    static std::optional<ReadFrameChannel> read(MessageReader& r);
};

// ---- both directions ----

// The sender of a frame may reuse the buffer (one hold less).
struct ReleaseBuffer {
    static constexpr MessageType kType = MessageType::releaseBuffer;
    static constexpr std::size_t kMaxFds = 0;
    std::uint64_t bufferID = 0;

    void write(MessageWriter& w) const;
    static std::optional<ReleaseBuffer> read(MessageReader& r);
};

// The buffer's memory is gone at the sender: the receiver may unmap it.
struct ForgetBuffer {
    static constexpr MessageType kType = MessageType::forgetBuffer;
    static constexpr std::size_t kMaxFds = 0;
    std::uint64_t bufferID = 0;

    void write(MessageWriter& w) const;
    static std::optional<ForgetBuffer> read(MessageReader& r);
};

// ---- provider -> client ----

// Every reply starts with a status; its request's requestID goes in the
// header. A reply with a status other than kNoErr is a Refusal.
std::optional<std::int32_t> replyStatus(const Message& message);

struct Refusal {
    static constexpr MessageType kType = MessageType::reply;
    static constexpr std::size_t kMaxFds = 0;
    std::int32_t status = 0;
    std::string reason;

    void write(MessageWriter& w) const;
    static std::optional<Refusal> read(MessageReader& r);
};

// A reply that carries nothing but success (startStream, stopStream).
struct Done {
    static constexpr MessageType kType = MessageType::reply;
    static constexpr std::size_t kMaxFds = 0;

    void write(MessageWriter& w) const;
    static std::optional<Done> read(MessageReader& r);
};

struct HelloAccepted {
    static constexpr MessageType kType = MessageType::reply;
    static constexpr std::size_t kMaxFds = 0;
    std::uint64_t clientID = 0;

    void write(MessageWriter& w) const;
    static std::optional<HelloAccepted> read(MessageReader& r);
};

struct PropertiesAnswer {
    static constexpr MessageType kType = MessageType::reply;
    static constexpr std::size_t kMaxFds = 0;
    PropertyValues values;

    void write(MessageWriter& w) const;
    static std::optional<PropertiesAnswer> read(MessageReader& r);
};

struct DevicesAnswer {
    static constexpr MessageType kType = MessageType::reply;
    static constexpr std::size_t kMaxFds = 0;
    DeviceTree tree;

    void write(MessageWriter& w) const;
    static std::optional<DevicesAnswer> read(MessageReader& r);
};

// Followed by a buffer descriptor.
struct Frame {
    static constexpr MessageType kType = MessageType::frame;
    static constexpr std::size_t kMaxFds = kMaxFdsPerMessage;
    std::uint32_t stream = 0;
    std::uint32_t discontinuity = 0;
    std::uint64_t hostTimeInNanoseconds = 0;
    // Frames the provider dropped for this client so far.
    std::uint64_t framesDropped = 0;

    void write(MessageWriter& w) const;
    static std::optional<Frame> read(MessageReader& r);
};

struct ScheduledOutput {
    static constexpr MessageType kType = MessageType::scheduledOutput;
    static constexpr std::size_t kMaxFds = 0;
    std::uint32_t stream = 0;
    std::uint64_t sequenceNumber = 0;
    std::uint64_t hostTimeInNanoseconds = 0;

    void write(MessageWriter& w) const;
    static std::optional<ScheduledOutput> read(MessageReader& r);
};

// The camera took (or, with sequenceNumber 0, refused) the oldest held
// buffer with that id.
struct SinkConsumed {
    static constexpr MessageType kType = MessageType::sinkConsumed;
    static constexpr std::size_t kMaxFds = 0;
    std::uint32_t stream = 0;
    std::uint64_t bufferID = 0;
    std::uint64_t sequenceNumber = 0;

    void write(MessageWriter& w) const;
    static std::optional<SinkConsumed> read(MessageReader& r);
};

// Why the provider ends the connection; never kNoErr.
struct Goodbye {
    static constexpr MessageType kType = MessageType::goodbye;
    static constexpr std::size_t kMaxFds = 0;
    std::int32_t status = 0;
    std::string reason;

    void write(MessageWriter& w) const;
    static std::optional<Goodbye> read(MessageReader& r);
};

}  // namespace platform::cmio::wire
