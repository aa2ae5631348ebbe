/*
 * Implements the body layouts declared in messages.h. Each write() appends a message's fields to a
 * MessageWriter in a fixed order, and the matching read() takes them back from a MessageReader in
 * that same order. Reads do not check each field as they go: they read the whole body and let
 * ifRead turn a failed reader into nullopt, while decode() in the header also rejects leftover
 * bytes. All replies share one message type, so the success structs demand a leading status of 0
 * and Refusal and Goodbye demand a nonzero one. replyStatus lets a caller see which of these to
 * decode.
 */
#include "platform/cmio/wire/messages.h"

#include "platform/cmio/wire/property_codec.h"

namespace platform::cmio::wire {

namespace {

// The reader's verdict on what was read into `value`.
template <typename T>
std::optional<T> ifRead(const MessageReader& r, T value) {
    // Each read() reads all its fields before calling this, so one test here covers every read of
    // the body, and a failure midway discards the partly filled value.
    if (!r.ok()) {
        return std::nullopt;
    }
    return value;
}

// A reply's status, which must be `expected` (kNoErr) for the answers below.
bool readSuccess(MessageReader& r) {
    // Both the status and the reader's state must pass, so a body too short to hold a status is
    // not taken as success.
    return r.i32() == 0 && r.ok();
}

}  // namespace

void Hello::write(MessageWriter& w) const {
    // This order is the wire layout: Hello::read must take version and then processName, in the
    // same order.
    w.u32(version).string(processName);
}

std::optional<Hello> Hello::read(MessageReader& r) {
    Hello m;
    m.version = r.u32();
    m.processName = r.string();
    return ifRead(r, std::move(m));
}

void GetProviderProperties::write(MessageWriter& w) const {
    writeKeys(w, keys);
}

std::optional<GetProviderProperties> GetProviderProperties::read(MessageReader& r) {
    // An empty key set goes out as a count of zero and reads back as an empty set.
    return ifRead(r, GetProviderProperties{readKeys(r)});
}

void GetDeviceProperties::write(MessageWriter& w) const {
    w.u32(device);
    writeKeys(w, keys);
}

std::optional<GetDeviceProperties> GetDeviceProperties::read(MessageReader& r) {
    GetDeviceProperties m;
    m.device = r.u32();
    m.keys = readKeys(r);
    return ifRead(r, std::move(m));
}

void GetStreamProperties::write(MessageWriter& w) const {
    w.u32(stream);
    writeKeys(w, keys);
}

std::optional<GetStreamProperties> GetStreamProperties::read(MessageReader& r) {
    GetStreamProperties m;
    m.stream = r.u32();
    m.keys = readKeys(r);
    return ifRead(r, std::move(m));
}

std::optional<GetDevices> GetDevices::read(MessageReader& r) {
    // The body is empty. ifRead only passes the reader's state through, and decode() rejects any
    // bytes that follow.
    return ifRead(r, GetDevices{});
}

void StartStream::write(MessageWriter& w) const {
    w.u32(stream);
}

std::optional<StartStream> StartStream::read(MessageReader& r) {
    const std::uint32_t stream = r.u32();
    return ifRead(r, StartStream{stream});
}

void StopStream::write(MessageWriter& w) const {
    w.u32(stream);
}

std::optional<StopStream> StopStream::read(MessageReader& r) {
    const std::uint32_t stream = r.u32();
    return ifRead(r, StopStream{stream});
}

void SinkEnqueue::write(MessageWriter& w) const {
    w.u32(stream);
}

std::optional<SinkEnqueue> SinkEnqueue::read(MessageReader& r) {
    const std::uint32_t stream = r.u32();
    return ifRead(r, SinkEnqueue{stream});
}

void SinkWithdraw::write(MessageWriter& w) const {
    // stream comes first, then the 64-bit bufferID, and read() takes them in that order.
    w.u32(stream).u64(bufferID);
}

std::optional<SinkWithdraw> SinkWithdraw::read(MessageReader& r) {
    SinkWithdraw m;
    m.stream = r.u32();
    m.bufferID = r.u64();
    return ifRead(r, m);
}

std::optional<ReadFrameChannel> ReadFrameChannel::read(MessageReader& r) {
    return ifRead(r, ReadFrameChannel{});
}

void ReleaseBuffer::write(MessageWriter& w) const {
    w.u64(bufferID);
}

std::optional<ReleaseBuffer> ReleaseBuffer::read(MessageReader& r) {
    const std::uint64_t id = r.u64();
    return ifRead(r, ReleaseBuffer{id});
}

void ForgetBuffer::write(MessageWriter& w) const {
    w.u64(bufferID);
}

std::optional<ForgetBuffer> ForgetBuffer::read(MessageReader& r) {
    const std::uint64_t id = r.u64();
    return ifRead(r, ForgetBuffer{id});
}

std::optional<std::int32_t> replyStatus(const Message& message) {
    // Every reply shares MessageType::reply, so this reads the leading status without choosing a
    // struct. A status of 0 means a success body follows; any other status means the reply decodes
    // as a Refusal.
    if (message.type != MessageType::reply) {
        return std::nullopt;
    }
    // A reader of its own starts at the body's beginning, so the caller's later decode of the same
    // message is not affected.
    MessageReader r(message);
    const std::int32_t status = r.i32();
    return ifRead(r, status);
}

void Refusal::write(MessageWriter& w) const {
    w.i32(status).string(reason);
}

std::optional<Refusal> Refusal::read(MessageReader& r) {
    Refusal m;
    m.status = r.i32();
    m.reason = r.string();
    // A zero status marks a success reply, not a refusal. Failing the reader here makes ifRead
    // return nullopt for it.
    if (m.status == 0) {
        r.fail();
    }
    return ifRead(r, std::move(m));
}

void Done::write(MessageWriter& w) const {
    // Only the status 0 is written. Done::read accepts exactly that, and decode() rejects any
    // trailing bytes.
    w.i32(0);
}

std::optional<Done> Done::read(MessageReader& r) {
    if (!readSuccess(r)) {
        // The reader is marked failed as well, so it does not look healthy after a rejected
        // status.
        r.fail();
        return std::nullopt;
    }
    return Done{};
}

void HelloAccepted::write(MessageWriter& w) const {
    // The layout is status 0 and then the client id; read() checks the status before it takes the
    // id.
    w.i32(0).u64(clientID);
}

std::optional<HelloAccepted> HelloAccepted::read(MessageReader& r) {
    if (!readSuccess(r)) {
        r.fail();
        return std::nullopt;
    }
    const std::uint64_t clientID = r.u64();
    return ifRead(r, HelloAccepted{clientID});
}

void PropertiesAnswer::write(MessageWriter& w) const {
    w.i32(0);
    writeValues(w, values);
}

std::optional<PropertiesAnswer> PropertiesAnswer::read(MessageReader& r) {
    if (!readSuccess(r)) {
        r.fail();
        return std::nullopt;
    }
    return ifRead(r, PropertiesAnswer{readValues(r)});
}

void DevicesAnswer::write(MessageWriter& w) const {
    w.i32(0);
    writeDeviceTree(w, tree);
}

std::optional<DevicesAnswer> DevicesAnswer::read(MessageReader& r) {
    if (!readSuccess(r)) {
        r.fail();
        return std::nullopt;
    }
    // The device tree codec reports failure through its optional, so that failure is turned into a
    // failed reader too, keeping the reader's state in step with the result.
    std::optional<DeviceTree> tree = readDeviceTree(r);
    if (!tree) {
        r.fail();
        return std::nullopt;
    }
    return DevicesAnswer{std::move(*tree)};
}

void Frame::write(MessageWriter& w) const {
    // The field order stream, discontinuity, host time, framesDropped is the wire layout.
    // BufferExporter's descriptor follows this body in the same message.
    w.u32(stream).u32(discontinuity).u64(hostTimeInNanoseconds).u64(framesDropped);
}

std::optional<Frame> Frame::read(MessageReader& r) {
    Frame m;
    m.stream = r.u32();
    m.discontinuity = r.u32();
    m.hostTimeInNanoseconds = r.u64();
    m.framesDropped = r.u64();
    return ifRead(r, m);
}

void ScheduledOutput::write(MessageWriter& w) const {
    // No descriptor follows this body, so decode() requires the body to end right after
    // hostTimeInNanoseconds.
    w.u32(stream).u64(sequenceNumber).u64(hostTimeInNanoseconds);
}

std::optional<ScheduledOutput> ScheduledOutput::read(MessageReader& r) {
    ScheduledOutput m;
    m.stream = r.u32();
    m.sequenceNumber = r.u64();
    m.hostTimeInNanoseconds = r.u64();
    return ifRead(r, m);
}

void SinkConsumed::write(MessageWriter& w) const {
    w.u32(stream).u64(bufferID).u64(sequenceNumber);
}

std::optional<SinkConsumed> SinkConsumed::read(MessageReader& r) {
    SinkConsumed m;
    m.stream = r.u32();
    m.bufferID = r.u64();
    m.sequenceNumber = r.u64();
    return ifRead(r, m);
}

void Goodbye::write(MessageWriter& w) const {
    w.i32(status).string(reason);
}

std::optional<Goodbye> Goodbye::read(MessageReader& r) {
    Goodbye m;
    m.status = r.i32();
    m.reason = r.string();
    // As in Refusal::read, a zero status fails the read, so a Goodbye never decodes with kNoErr.
    if (m.status == 0) {
        r.fail();
    }
    return ifRead(r, std::move(m));
}

}  // namespace platform::cmio::wire
