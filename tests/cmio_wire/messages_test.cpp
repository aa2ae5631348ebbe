/*
 * Tests that each typed message encodes to a fixed body layout, and that decode<T> accepts only
 * that exact body under its own type. messageCase builds a MessageCase from the writer encode
 * returns, the expected body written with Bytes, a decode<T> check and T::kMaxFds. Each case is
 * checked against its layout, then against every truncation, a trailing byte, a wrong type and one
 * fd too many. Other tests cover replies, which share one type and are told apart by a leading
 * status, and Frame and SinkEnqueue, whose read stops after a header.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/cmio/wire/messages.h"
#include "tests/cmio_wire/wire_test_support.h"

namespace platform::cmio::wire {
namespace {

using cmio_test::Bytes;

// One message: how it is encoded, the bytes its body must have (what a peer
// of another build reads), and how to decode it again.
struct MessageCase {
    const char* name;
    // The writer is kept whole, so message() gives the encoded type and request id as well as the
    // body.
    MessageWriter encoded;
    std::vector<std::uint8_t> body;
    std::function<bool(const Message&)> decodes;
    // The most fds decode<T> accepts for this message; the refusal test sends one more than this.
    std::size_t maxFds = 0;
};

template <typename T>
MessageCase messageCase(const char* name, const T& message, Bytes body) {
    // The lambda captures nothing; T comes from the template, so each case decodes with its own
    // message type.
    return MessageCase{name, encode(message), std::move(body.v),
                       [](const Message& m) { return decode<T>(m).has_value(); }, T::kMaxFds};
}

std::vector<MessageCase> messageCases() {
    // Reply bodies begin with a u32 status: 0 for an answer, and -1, written as 0xffffffff, for
    // the refusal and goodbye cases.
    const std::uint32_t noErr = 0;
    const auto minusOne = static_cast<std::uint32_t>(-1);
    std::vector<MessageCase> cases;
    cases.push_back(messageCase("hello", Hello{kProtocolVersion, "feeder"},
                                Bytes().u32(kProtocolVersion).str("feeder")));
    cases.push_back(messageCase("getProviderProperties", GetProviderProperties{{"a", "b"}},
                                Bytes().u32(2).str("a").str("b")));
    cases.push_back(messageCase("getDeviceProperties", GetDeviceProperties{3, {"a"}},
                                Bytes().u32(3).u32(1).str("a")));
    cases.push_back(
        messageCase("getStreamProperties", GetStreamProperties{4, {}}, Bytes().u32(4).u32(0)));
    cases.push_back(messageCase("getDevices", GetDevices{}, Bytes()));
    cases.push_back(messageCase("startStream", StartStream{5}, Bytes().u32(5)));
    cases.push_back(messageCase("stopStream", StopStream{6}, Bytes().u32(6)));
    cases.push_back(messageCase("sinkWithdraw", SinkWithdraw{1, 0x1122334455667788ULL},
                                Bytes().u32(1).u64(0x1122334455667788ULL)));
    cases.push_back(messageCase("readFrameChannel", ReadFrameChannel{}, Bytes()));
    cases.push_back(messageCase("releaseBuffer", ReleaseBuffer{9}, Bytes().u64(9)));
    cases.push_back(messageCase("forgetBuffer", ForgetBuffer{10}, Bytes().u64(10)));
    cases.push_back(messageCase("refusal", Refusal{-1, "no such stream"},
                                Bytes().u32(minusOne).str("no such stream")));
    cases.push_back(messageCase("done", Done{}, Bytes().u32(noErr)));
    cases.push_back(messageCase("helloAccepted", HelloAccepted{77}, Bytes().u32(noErr).u64(77)));
    cases.push_back(
        messageCase("propertiesAnswer", PropertiesAnswer{{{"n", std::int64_t{-2}}}},
                    Bytes().u32(noErr).u32(1).str("n").u8(0).u64(static_cast<std::uint64_t>(-2))));
    cases.push_back(messageCase("devicesAnswer", DevicesAnswer{}, Bytes().u32(noErr).u32(0)));
    cases.push_back(
        messageCase("scheduledOutput", ScheduledOutput{2, 3, 4}, Bytes().u32(2).u64(3).u64(4)));
    cases.push_back(
        messageCase("sinkConsumed", SinkConsumed{2, 8, 0}, Bytes().u32(2).u64(8).u64(0)));
    cases.push_back(messageCase("goodbye", Goodbye{-1, "too many clients"},
                                Bytes().u32(minusOne).str("too many clients")));
    return cases;
}

// Every message keeps its layout, and reads back what was written.
TEST(Messages, EncodeToTheirLayoutAndDecodeBack) {
    for (const MessageCase& c : messageCases()) {
        EXPECT_EQ(c.encoded.message().body, c.body) << c.name;
        EXPECT_TRUE(c.decodes(c.encoded.message())) << c.name;
    }
}

// A body that is short, has a byte left over, comes under another type or
// with more fds than the message carries is refused as a whole.
TEST(Messages, RefuseAnythingButTheirExactBody) {
    for (const MessageCase& c : messageCases()) {
        const Message& good = c.encoded.message();
        // n stops one short of the full body, so every proper prefix, including the empty one,
        // must be refused.
        for (std::size_t n = 0; n < good.body.size(); ++n) {
            Message shorter{
                good.type, good.requestID, {good.body.begin(), good.body.begin() + n}, {}};
            EXPECT_FALSE(c.decodes(shorter)) << c.name << " cut to " << n << " bytes";
        }
        Message longer{good.type, good.requestID, good.body, {}};
        longer.body.push_back(0);
        EXPECT_FALSE(c.decodes(longer)) << c.name << " with a byte more";

        // A reply becomes goodbye and anything else becomes reply, so each case gets a type other
        // than its own.
        Message retyped{good.type == MessageType::reply ? MessageType::goodbye : MessageType::reply,
                        good.requestID,
                        good.body,
                        {}};
        EXPECT_FALSE(c.decodes(retyped)) << c.name << " under another type";

        Message withFds{good.type, good.requestID, good.body, {}};
        // Adds maxFds + 1 descriptors, one past what the message accepts.
        for (std::size_t i = 0; i <= c.maxFds; ++i) {
            withFds.fds.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        }
        EXPECT_FALSE(c.decodes(withFds)) << c.name << " with " << withFds.fds.size() << " fds";
    }
}

// Replies share one type: the status tells a refusal from an answer, and an
// answer with a failing status (or a refusal without one) is not taken.
TEST(Messages, RepliesAreTakenByTheirStatus) {
    // replyStatus reads the leading status of a reply: -5 here, 0 for Done, and an empty result
    // for a non-reply such as StartStream.
    const Message refusal = std::move(encode(Refusal{-5, "no"}).message());
    EXPECT_EQ(replyStatus(refusal), -5);
    EXPECT_FALSE(decode<Done>(refusal));
    // A failing status alone keeps the body from being taken as HelloAccepted, whatever bytes
    // follow it.
    EXPECT_FALSE(decode<HelloAccepted>(encode(Refusal{-5, std::string(8, 'x')}).message()));

    // Status 0 with an empty text: a Refusal needs a non-zero status to be taken.
    Message zeroRefusal{MessageType::reply, 0, Bytes().u32(0).str("").v, {}};
    EXPECT_FALSE(decode<Refusal>(zeroRefusal));
    // Goodbye, like Refusal, is refused when its status is 0.
    EXPECT_FALSE(decode<Goodbye>(encode(Goodbye{0, "fine"}).message()));

    EXPECT_EQ(replyStatus(encode(Done{}).message()), 0);
    EXPECT_FALSE(replyStatus(encode(StartStream{1}).message()));
}

// Frames and sink enqueues are headers: a buffer descriptor follows, so
// read() stops after the header and leaves the rest to the importer.
TEST(Messages, FrameAndEnqueueHeadersLeaveTheDescriptor) {
    // The Frame body is u32, u32, u64, u64; the last field read back is framesDropped.
    MessageWriter frame = encode(Frame{1, 2, 3, 4});
    EXPECT_EQ(frame.message().body, Bytes().u32(1).u32(2).u64(3).u64(4).v);
    // A byte written after the header must be left for the caller: read consumes the header only,
    // and the reader is not yet at end.
    frame.u8(0xee);
    MessageReader r(frame.message());
    const std::optional<Frame> header = Frame::read(r);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->framesDropped, 4u);
    EXPECT_EQ(r.u8(), 0xee);
    EXPECT_TRUE(r.atEnd());

    MessageWriter enqueue = encode(SinkEnqueue{7});
    EXPECT_EQ(enqueue.message().body, Bytes().u32(7).v);
    MessageReader e(enqueue.message());
    EXPECT_EQ(SinkEnqueue::read(e)->stream, 7u);
    // Dropping the last byte of the 4-byte stream index leaves too little, so read returns
    // nothing.
    Message cut{MessageType::sinkEnqueue, 0, enqueue.message().body, {}};
    cut.body.pop_back();
    MessageReader c(cut);
    EXPECT_FALSE(SinkEnqueue::read(c));
}

}  // namespace
}  // namespace platform::cmio::wire
