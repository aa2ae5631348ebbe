/*
 * Tests the low wire layer: MessageReader field reads and how they fail, what MessageWriter
 * produces, the framing checks and fd ownership in decodePacket, and which message types are
 * known. Each FieldCase pairs the bytes of one field, built with cmio_test::Bytes, with a lambda
 * that reads and compares it, and the exact, longer and truncated tests all reuse these cases. A
 * failed read must stay failed and make every later read return zero or empty, and a length over
 * its cap must fail even when the bytes are present. decodePacket either accepts a packet and
 * moves all its fds into the Message, or refuses it and leaves none of them open.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/cmio/wire/message.h"
#include "tests/cmio_wire/wire_test_support.h"

namespace platform::cmio::wire {
namespace {

using cmio_test::Bytes;
using cmio_test::Pipe;

// Only the body is set; type, request id and fds keep their defaults.
Message messageWithBody(std::vector<std::uint8_t> body) {
    Message m;
    m.body = std::move(body);
    return m;
}

// One field type, the bytes of a valid encoding and how to read it.
struct FieldCase {
    const char* name;
    std::vector<std::uint8_t> encoded;
    // Returns only whether the value matches; it does not check r.ok(), which each test checks on
    // its own.
    std::function<bool(MessageReader&)> readMatches;  // read one field, compare
};

// Signed cases encode negatives as their unsigned two's-complement patterns, e.g. -5 as
// 0xfffffffb, so i32 and i64 must reinterpret the same bytes; the count case uses kMaxListLength
// itself, and the refusal test shows that one more is refused.
std::vector<FieldCase> fieldCases() {
    return {
        {"u8", Bytes().u8(0xab).v, [](MessageReader& r) { return r.u8() == 0xab; }},
        {"u32", Bytes().u32(0xdeadbeef).v, [](MessageReader& r) { return r.u32() == 0xdeadbeef; }},
        {"i32", Bytes().u32(static_cast<std::uint32_t>(-5)).v,
         [](MessageReader& r) { return r.i32() == -5; }},
        {"u64", Bytes().u64(0x0123456789abcdefULL).v,
         [](MessageReader& r) { return r.u64() == 0x0123456789abcdefULL; }},
        {"i64", Bytes().u64(static_cast<std::uint64_t>(-7)).v,
         [](MessageReader& r) { return r.i64() == -7; }},
        {"string", Bytes().str("hello").v, [](MessageReader& r) { return r.string() == "hello"; }},
        {"empty string", Bytes().str("").v, [](MessageReader& r) { return r.string().empty(); }},
        {"count", Bytes().u32(kMaxListLength).v,
         [](MessageReader& r) { return r.count() == kMaxListLength; }},
    };
}

TEST(MessageReader, EveryFieldReadsItsEncodingExactly) {
    for (const FieldCase& c : fieldCases()) {
        SCOPED_TRACE(c.name);
        const Message m = messageWithBody(c.encoded);
        MessageReader r(m);
        EXPECT_TRUE(c.readMatches(r));
        EXPECT_TRUE(r.ok());
        // With the exact encoding the field uses every byte; with one extra byte below, the read
        // still succeeds but atEnd stays false.
        EXPECT_TRUE(r.atEnd());

        // One byte more: the read still succeeds but the body is not consumed.
        std::vector<std::uint8_t> longer = c.encoded;
        longer.push_back(0);
        const Message m2 = messageWithBody(longer);
        MessageReader r2(m2);
        EXPECT_TRUE(c.readMatches(r2));
        EXPECT_TRUE(r2.ok());
        EXPECT_FALSE(r2.atEnd());
    }
}

TEST(MessageReader, EveryTruncationFailsAndStaysFailed) {
    for (const FieldCase& c : fieldCases()) {
        // Lengths 0 to size-1 give every proper prefix; the empty string's encoding is only its
        // u32 length, so its prefixes are 0 to 3 bytes.
        for (std::size_t length = 0; length < c.encoded.size(); ++length) {
            SCOPED_TRACE(std::string(c.name) + " truncated to " + std::to_string(length));
            // A u32 after the truncated field: it must not be read from the
            // bytes the failed field left behind.
            std::vector<std::uint8_t> body(c.encoded.begin(),
                                           c.encoded.begin() + static_cast<std::ptrdiff_t>(length));
            const Message m = messageWithBody(body);
            MessageReader r(m);
            c.readMatches(r);
            EXPECT_FALSE(r.ok());
            EXPECT_FALSE(r.atEnd());
            // After a failure every read returns zero or an empty string, so values are never
            // taken from bytes the failed field left unread.
            EXPECT_EQ(r.u8(), 0);
            EXPECT_EQ(r.u32(), 0u);
            EXPECT_EQ(r.u64(), 0u);
            EXPECT_EQ(r.string(), "");
            // The reads above do not clear the failure; it stays set for the rest of the reader's
            // life.
            EXPECT_FALSE(r.ok());
        }
    }
}

TEST(MessageReader, RefusesOversizeStringsAndLists) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> body;
        bool isString;
    };
    // One byte over the limit, and all of it is present, so the refusal comes from the length cap
    // and not from running out of body.
    std::vector<std::uint8_t> longText(kMaxStringLength + 1, 'x');
    const std::vector<Case> cases = {
        {"string longer than allowed (bytes present)",
         Bytes().u32(kMaxStringLength + 1).raw(longText).v, true},
        {"string length past the body", Bytes().u32(10).raw({'a', 'b'}).v, true},
        {"string length 0xffffffff", Bytes().u32(0xffffffff).raw({'a'}).v, true},
        {"list longer than allowed", Bytes().u32(kMaxListLength + 1).v, false},
        {"list length 0xffffffff", Bytes().u32(0xffffffff).v, false},
    };
    // A refused string reads as empty and a refused list as count 0; either way the reader is left
    // failed and not at end.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Message m = messageWithBody(c.body);
        MessageReader r(m);
        if (c.isString) {
            EXPECT_EQ(r.string(), "");
        } else {
            EXPECT_EQ(r.count(), 0u);
        }
        EXPECT_FALSE(r.ok());
        EXPECT_FALSE(r.atEnd());
    }
    // The longest allowed string passes.
    const Message m = messageWithBody(Bytes().str(std::string(kMaxStringLength, 'y')).v);
    MessageReader r(m);
    EXPECT_EQ(r.string().size(), kMaxStringLength);
    EXPECT_TRUE(r.atEnd());
}

TEST(MessageWriter, RoundTripsEveryFieldAndCapsStrings) {
    // 77 is the request id, checked on the finished message at the end of the test.
    MessageWriter w(MessageType::reply, 77);
    // The last string is 10 bytes over the limit; the writer cuts it to kMaxStringLength, as the
    // read below shows, so it still passes a reader that refuses longer strings.
    w.u8(1).u32(2).i32(-3).u64(4).i64(-5).string("six").string(
        std::string(kMaxStringLength + 10, 'z'));
    MessageReader r(w.message());
    EXPECT_EQ(r.u8(), 1);
    EXPECT_EQ(r.u32(), 2u);
    EXPECT_EQ(r.i32(), -3);
    EXPECT_EQ(r.u64(), 4u);
    EXPECT_EQ(r.i64(), -5);
    EXPECT_EQ(r.string(), "six");
    // A writer never produces what a reader refuses.
    EXPECT_EQ(r.string(), std::string(kMaxStringLength, 'z'));
    EXPECT_TRUE(r.atEnd());
    EXPECT_EQ(w.message().requestID, 77u);
}

// ---- decodePacket ----

std::vector<UniqueFD> pipeCopies(const Pipe& pipe, std::size_t n) {
    std::vector<UniqueFD> fds;
    for (std::size_t i = 0; i < n; ++i) {
        fds.emplace_back(::fcntl(pipe.writeEnd.get(), F_DUPFD_CLOEXEC, 0));
    }
    return fds;
}

TEST(DecodePacket, AcceptsWellFormedPacketsAndTakesTheirFds) {
    const std::vector<std::uint8_t> body = Bytes().u32(1).str("name").v;
    // After the body come request id 42 and an announced fd count of 1, which matches the single
    // fd passed in.
    const auto bytes = cmio_test::packet(MessageType::hello, body, 42, 1);
    Pipe pipe = Pipe::make();
    Message m;
    ASSERT_EQ(decodePacket(bytes.data(), bytes.size(), pipeCopies(pipe, 1), &m), DecodeResult::ok);
    EXPECT_EQ(m.type, MessageType::hello);
    EXPECT_EQ(m.requestID, 42u);
    EXPECT_EQ(m.body, body);
    ASSERT_EQ(m.fds.size(), 1u);
    // With the test's own write end closed, the copy held in m.fds is the only one left, so the
    // pipe still reads as open.
    pipe.writeEnd.reset();
    EXPECT_FALSE(pipe.allWriteEndsClosed()) << "the message owns the fd now";
    m.fds.clear();
    EXPECT_TRUE(pipe.allWriteEndsClosed());

    // The largest packet allowed, with an empty-bodied one for contrast.
    const auto big = cmio_test::packet(MessageType::reply,
                                       std::vector<std::uint8_t>(kMaxMessageSize - kHeaderSize));
    EXPECT_EQ(decodePacket(big.data(), big.size(), {}, &m), DecodeResult::ok);
    const auto empty = cmio_test::packet(MessageType::getDevices, {});
    EXPECT_EQ(decodePacket(empty.data(), empty.size(), {}, &m), DecodeResult::ok);
    EXPECT_TRUE(m.body.empty());
}

TEST(DecodePacket, RefusesMalformedPacketsAndClosesTheirFds) {
    const std::vector<std::uint8_t> body = Bytes().u32(7).v;
    const auto good = cmio_test::packet(MessageType::startStream, body);
    // Overwrites bytes 4 to 7, the little-endian body length, and keeps the rest; the real body is
    // 4 bytes, so 3 and 5 are each off by one.
    auto withLength = [&](std::uint32_t length) {
        auto p = good;
        p[4] = static_cast<std::uint8_t>(length);
        p[5] = static_cast<std::uint8_t>(length >> 8);
        p[6] = static_cast<std::uint8_t>(length >> 16);
        p[7] = static_cast<std::uint8_t>(length >> 24);
        return p;
    };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::size_t fdsAttached;
    };
    const std::vector<Case> cases = {
        {"empty packet", {}, 0},
        {"one byte", {1}, 0},
        {"header minus one byte", std::vector<std::uint8_t>(good.begin(), good.begin() + 15), 0},
        {"header only, body announced", std::vector<std::uint8_t>(good.begin(), good.begin() + 16),
         0},
        {"length one short", withLength(3), 0},
        {"length one long", withLength(5), 0},
        {"length 0xffffffff", withLength(0xffffffff), 0},
        {"type 0", cmio_test::packet(0u, body), 0},
        {"type 13 (between client and provider ranges)", cmio_test::packet(13u, body), 0},
        {"type 99", cmio_test::packet(99u, body), 0},
        {"type 103 (retired)", cmio_test::packet(103u, body), 0},
        {"type 106", cmio_test::packet(106u, body), 0},
        {"type 0xffffffff", cmio_test::packet(0xffffffffu, body), 0},
        {"one fd announced, none came", cmio_test::packet(MessageType::startStream, body, 0, 1), 0},
        {"no fd announced, one came", good, 1},
        {"one fd announced, two came", cmio_test::packet(MessageType::startStream, body, 0, 1), 2},
        {"two fds announced and sent (over the limit)",
         cmio_test::packet(MessageType::startStream, body, 0, 2), 2},
        {"fd count 0xffffffff", cmio_test::packet(MessageType::startStream, body, 0, 0xffffffff),
         1},
        {"oversize packet",
         cmio_test::packet(MessageType::reply, std::vector<std::uint8_t>(kMaxMessageSize)), 0},
        {"oversize packet with an fd",
         cmio_test::packet(MessageType::frame, std::vector<std::uint8_t>(kMaxMessageSize), 0, 1),
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pipe pipe = Pipe::make();
        Message m;
        m.type = MessageType::reply;
        EXPECT_EQ(decodePacket(c.bytes.data(), c.bytes.size(), pipeCopies(pipe, c.fdsAttached), &m),
                  DecodeResult::malformed);
        // On refusal the message holds no fd, and once the test drops its own write end every copy
        // must be closed, so decodePacket closed what it was handed.
        EXPECT_TRUE(m.fds.empty());
        pipe.writeEnd.reset();
        EXPECT_TRUE(pipe.allWriteEndsClosed()) << "an fd of the refused packet stayed open";
    }
}

TEST(MessageTypes, OnlyTheProtocolsTypesAreKnown) {
    // The known types are 1 to 8 and 10 to 12, then 100 to 102, 104, 105 and 120; 9 and 103 are
    // left out.
    const std::vector<std::uint32_t> known = {1,  2,  3,   4,   5,   6,   7,   8,  10,
                                              11, 12, 100, 101, 102, 104, 105, 120};
    // Checks 0 to 299 one by one, then two high values, one with only the top bit and bit 0 set.
    for (std::uint32_t t = 0; t < 300; ++t) {
        const bool expected = std::find(known.begin(), known.end(), t) != known.end();
        EXPECT_EQ(isKnownMessageType(t), expected) << "type " << t;
    }
    EXPECT_FALSE(isKnownMessageType(0xffffffff));
    EXPECT_FALSE(isKnownMessageType(0x80000001));
}

}  // namespace
}  // namespace platform::cmio::wire
