/*
 * Tests the camera service against peers that break the wire protocol, send bogus indexes, are
 * refused at hello, or run as another user. Each test runs against the ServiceTest fixture's
 * in-process service and drives raw Peer connections built from hand-assembled packets. The
 * hostile-peer test builds its cases from badCases(), one BadCase per malformed packet. For each
 * case it checks that the bad peer is closed, that the drop counter and the source stream's start
 * and stop counts stay balanced, and that a long-lived good viewer is still served. The other
 * tests check that error replies leave the connection open and that refused clients get nothing
 * served.
 */
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/cmio/wire/property_codec.h"
#include "platform/cmio/wire/sample_codec.h"
#include "tests/cmio_service/service_fixture.h"

namespace cmio_service_test {
namespace {

using wire::MessageType;

// Gives a readable name for case names and SCOPED_TRACE. The switch covers every listed
// MessageType, and any other value cast to the enum falls through to "?".
const char* typeName(MessageType type) {
    switch (type) {
        case MessageType::hello:
            return "hello";
        case MessageType::getProviderProperties:
            return "getProviderProperties";
        case MessageType::getDevices:
            return "getDevices";
        case MessageType::getDeviceProperties:
            return "getDeviceProperties";
        case MessageType::getStreamProperties:
            return "getStreamProperties";
        case MessageType::startStream:
            return "startStream";
        case MessageType::stopStream:
            return "stopStream";
        case MessageType::releaseBuffer:
            return "releaseBuffer";
        case MessageType::sinkEnqueue:
            return "sinkEnqueue";
        case MessageType::sinkWithdraw:
            return "sinkWithdraw";
        case MessageType::readFrameChannel:
            return "readFrameChannel";
        case MessageType::reply:
            return "reply";
        case MessageType::frame:
            return "frame";
        case MessageType::forgetBuffer:
            return "forgetBuffer";
        case MessageType::scheduledOutput:
            return "scheduledOutput";
        case MessageType::goodbye:
            return "goodbye";
        case MessageType::sinkConsumed:
            return "sinkConsumed";
    }
    return "?";
}

// One hostile packet plus how to send it. If afterHello is true, the test first says hello and
// starts the source stream on the bad peer. If countsAsDropped is true, the service's
// clientsDropped counter must go up by one for this case.
struct BadCase {
    std::string name;
    std::vector<std::uint8_t> bytes;
    int memfds = 0;  // sealed memfds (large enough for a frame) sent with the packet
    bool afterHello = true;
    bool countsAsDropped = true;
};

// The first n bytes of v. Callers keep n at or below v.size(); a larger n would run past the end.
std::vector<std::uint8_t> prefix(const std::vector<std::uint8_t>& v, std::size_t n) {
    return std::vector<std::uint8_t>(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
}

// Builds the full list of hostile packets. The packet() arguments after the body are the request
// id and the count of fds announced in the header. The trailing int given to add is how many
// memfds really go with the packet, so the two can be made to disagree on purpose.
std::vector<BadCase> badCases() {
    using cmio_test::packet;
    std::vector<BadCase> cases;
    auto add = [&](std::string name, std::vector<std::uint8_t> bytes, int memfds = 0) {
        BadCase c;
        c.name = std::move(name);
        c.bytes = std::move(bytes);
        c.memfds = memfds;
        cases.push_back(std::move(c));
    };
    // Same as add, but it clears afterHello on the case just pushed, so the packet is the peer's
    // first message.
    auto addBeforeHello = [&](std::string name, std::vector<std::uint8_t> bytes, int memfds = 0) {
        add(std::move(name), std::move(bytes), memfds);
        cases.back().afterHello = false;
    };

    // Every client request, cut at every length and with one byte too many.
    const std::vector<std::uint8_t> keys = Bytes().u32(1).str("k").v;
    const std::vector<std::pair<MessageType, std::vector<std::uint8_t>>> requests = {
        {MessageType::getProviderProperties, keys},
        {MessageType::getDevices, {}},
        {MessageType::getDeviceProperties, Bytes().u32(0).raw(keys).v},
        {MessageType::getStreamProperties, Bytes().u32(0).raw(keys).v},
        {MessageType::startStream, Bytes().u32(kSourceIndex).v},
        {MessageType::stopStream, Bytes().u32(kSourceIndex).v},
        {MessageType::releaseBuffer, Bytes().u64(1).v},
        {MessageType::sinkWithdraw, Bytes().u32(kSinkIndex).u64(1).v},
    };
    // A body of n bytes yields n truncated cases (lengths 0 to n-1) plus one with an extra zero
    // byte. For example, getDevices has an empty body, so it yields only the trailing-byte case.
    for (const auto& [type, body] : requests) {
        for (std::size_t n = 0; n < body.size(); ++n) {
            add(std::string(typeName(type)) + " cut to " + std::to_string(n) + " bytes",
                packet(type, prefix(body, n), 7));
        }
        std::vector<std::uint8_t> longer = body;
        longer.push_back(0);
        add(std::string(typeName(type)) + " with a trailing byte", packet(type, longer, 7));
    }

    // Type numbers sent raw as uint32, each with a four-byte body. They go through the numeric
    // overload of packet, so no MessageType value is needed.
    for (std::uint32_t type : {0u, 9u, 12u, 99u, 103u, 106u, 0xffffffffu}) {
        add("unknown type " + std::to_string(type), packet(type, Bytes().u32(0).v, 7));
    }
    // Message types the service itself sends to clients, sent the other way; each must end the
    // connection.
    add("reply sent to the service", packet(MessageType::reply, Bytes().u32(0).v, 1));
    // The frame packet announces one fd, and one memfd really goes with it, so only the direction
    // is wrong.
    add("frame sent to the service",
        packet(MessageType::frame,
               Bytes().u32(0).u32(0).u64(0).u64(0).raw(cmio_test::Descriptor{}.bytes()).v, 0, 1),
        1);
    add("forgetBuffer cut short", packet(MessageType::forgetBuffer, Bytes().u32(1).v));
    add("sinkConsumed sent to the service",
        packet(MessageType::sinkConsumed, Bytes().u32(kSinkIndex).u64(1).u64(1).v));
    add("scheduledOutput sent to the service",
        packet(MessageType::scheduledOutput, Bytes().u32(kSinkIndex).u64(1).u64(2).v));
    // Sent after the fixture's hello already succeeded on this peer.
    add("hello twice",
        packet(MessageType::hello, Bytes().u32(wire::kProtocolVersion).str("again").v, 9));

    // Requests that carry no fd, each sent with one announced and one memfd attached.
    add("getDevices with an fd", packet(MessageType::getDevices, {}, 7, 1), 1);
    add("startStream with an fd",
        packet(MessageType::startStream, Bytes().u32(kSourceIndex).v, 7, 1), 1);
    add("releaseBuffer with an fd", packet(MessageType::releaseBuffer, Bytes().u64(1).v, 7, 1), 1);
    add("getProviderProperties with an fd", packet(MessageType::getProviderProperties, keys, 7, 1),
        1);
    add("sinkWithdraw with an fd",
        packet(MessageType::sinkWithdraw, Bytes().u32(kSinkIndex).u64(1).v, 0, 1), 1);

    // The next cases let the header's fd count and the fds really sent disagree: one announced and
    // none sent, none announced and one sent, then one announced and nine sent.
    add("fd announced, none sent", packet(MessageType::getDevices, {}, 7, 1));
    add("fd sent, none announced", packet(MessageType::getDevices, {}, 7, 0), 1);
    add("two fds", packet(MessageType::getDevices, {}, 7, 2), 2);
    add("nine fds", packet(MessageType::getDevices, {}, 7, 1), 9);
    {
        // Changes byte 4 of a valid startStream packet: first up by one, then down by two from
        // there. This gives one case above and one below the true value, and the vector is copied
        // into each case before it changes.
        auto p = packet(MessageType::startStream, Bytes().u32(kSourceIndex).v, 7);
        p[4] += 1;
        add("length field one too large", p);
        p[4] -= 2;
        add("length field one too small", p);
    }
    // Only the first 10 bytes of a getDevices packet.
    add("header cut short", prefix(packet(MessageType::getDevices, {}, 7), 10));
    // A 70000-byte zero body, expected to be turned away for its size rather than parsed.
    add("oversize packet",
        packet(MessageType::getProviderProperties, std::vector<std::uint8_t>(70000)));
    // Limits from the wire library, each exceeded by exactly one.
    add("key list over the limit",
        packet(MessageType::getProviderProperties, Bytes().u32(wire::kMaxListLength + 1).v, 7));
    add("key over the length limit",
        packet(MessageType::getProviderProperties,
               Bytes().u32(1).str(std::string(wire::kMaxStringLength + 1, 'k')).v, 7));
    // A release for a buffer id the service never handed to this peer.
    add("release of a buffer never sent",
        packet(MessageType::releaseBuffer, Bytes().u64(0xdead).v));
    // A sink request aimed at the source stream's index; the body is otherwise complete and
    // carries one memfd.
    add("sinkEnqueue into the source stream",
        packet(MessageType::sinkEnqueue,
               Bytes().u32(kSourceIndex).raw(cmio_test::Descriptor{}.bytes()).v, 0, 1),
        1);
    {
        const auto body = Bytes().u32(kSinkIndex).raw(cmio_test::Descriptor{}.bytes()).v;
        // Selected truncation points of a sink enqueue body, from empty up to one byte short; each
        // still carries one memfd.
        for (std::size_t n :
             {std::size_t{0}, std::size_t{3}, std::size_t{4}, std::size_t{12}, body.size() - 1}) {
            add("sinkEnqueue cut to " + std::to_string(n) + " bytes",
                packet(MessageType::sinkEnqueue, prefix(body, n), 0, 1), 1);
        }
        add("sinkEnqueue with a trailing byte",
            packet(MessageType::sinkEnqueue, Bytes().raw(body).u8(0).v, 0, 1), 1);
    }

    // Requests that are valid after hello, sent as the peer's first message instead.
    addBeforeHello("getDevices before hello", packet(MessageType::getDevices, {}, 1));
    addBeforeHello("startStream before hello",
                   packet(MessageType::startStream, Bytes().u32(kSourceIndex).v, 1));
    addBeforeHello("sinkEnqueue before hello",
                   packet(MessageType::sinkEnqueue,
                          Bytes().u32(kSinkIndex).raw(cmio_test::Descriptor{}.bytes()).v, 0, 1),
                   1);
    const std::vector<std::uint8_t> hello = Bytes().u32(wire::kProtocolVersion).str("peer").v;
    // Every truncation of a valid hello body, as in the request loop above.
    for (std::size_t n = 0; n < hello.size(); ++n) {
        addBeforeHello("hello cut to " + std::to_string(n) + " bytes",
                       packet(MessageType::hello, prefix(hello, n), 1));
    }
    addBeforeHello("hello with a trailing byte",
                   packet(MessageType::hello, Bytes().raw(hello).u8(0).v, 1));
    addBeforeHello("hello with an fd", packet(MessageType::hello, hello, 1, 1), 1);
    // A zero-length packet.
    addBeforeHello("empty packet", {});
    // Indistinguishable from an orderly close for the socket layer.
    cases.back().countsAsDropped = false;
    return cases;
}

// Runs every bad case in turn while the good viewer stays connected. It must keep getting replies
// and frames through all of them.
TEST_F(ServiceTest, HostilePeersAreDisconnectedAndOthersStillServed) {
    auto good = viewer();
    std::uint64_t dropped = 0;
    // Each case sends a different mark value in the good viewer's frame. This way a frame left
    // over from an earlier case would not pass the check.
    std::uint8_t mark = 0;
    for (const BadCase& c : badCases()) {
        SCOPED_TRACE(c.name);
        // Taken before the bad peer starts its stream, so the balance check below covers only this
        // case.
        const int startsBefore = sourceStreamSource_.starts;
        const int stopsBefore = sourceStreamSource_.stops;
        {
            // The peer and its memfds go out of scope at the block's end, so they are closed
            // before the service's counters are checked.
            Peer bad(path());
            if (c.afterHello) {
                // If the hello fails, the startStream that follows would not be a valid step, so
                // the case stops here.
                ASSERT_NE(bad.hello(), 0u);
                // A stream the peer runs must be stopped when it is thrown out.
                ASSERT_EQ(bad.request(MessageType::startStream, Bytes().u32(kSourceIndex).v),
                          platform::kNoErr);
            }
            // Holds the memfds open until the send; fds is the list of raw descriptor numbers
            // passed to sendRaw.
            std::vector<UniqueFD> memfds;
            std::vector<int> fds;
            for (int i = 0; i < c.memfds; ++i) {
                memfds.push_back(cmio_test::makeMemfd(cmio_test::defaultLayout().dataSize,
                                                      cmio_test::kGoodSeals));
                fds.push_back(memfds.back().get());
            }
            ASSERT_TRUE(bad.send(c.bytes, fds));
            // waitClosed reads and drops anything the service sent until the socket reports closed
            // or the deadline passes.
            EXPECT_TRUE(bad.waitClosed()) << "the service kept a peer that broke the protocol";
        }
        if (c.countsAsDropped) {
            ++dropped;
        }
        // Compared to a running total, so a case that failed to count, or counted twice, also
        // shows up in later cases.
        EXPECT_EQ(service_->statistics().clientsDropped, dropped);
        // Each start caused by the bad peer must be matched by a stop once it is thrown out. For
        // cases where hello was never said, both differences are zero.
        EXPECT_EQ(sourceStreamSource_.starts - startsBefore,
                  sourceStreamSource_.stops - stopsBefore);
        // Only the good viewer should remain connected.
        EXPECT_EQ(service_->clientCount(), 1u);
        expectServes(*good, ++mark);
    }
    // The good viewer's own start, made in viewer(), is the only one still running.
    EXPECT_EQ(sourceStreamSource_.starts - sourceStreamSource_.stops, 1) << "the good client's";
}

// Indexes that do not exist in the fixture's tree: only device 0 and streams 0 and 1 exist.
TEST_F(ServiceTest, BogusIndexesGetAnErrorReplyAndTheConnectionStays) {
    Peer peer(path());
    ASSERT_NE(peer.hello(), 0u);
    const std::vector<std::uint8_t> keys = Bytes().u32(0).v;
    const std::vector<std::pair<MessageType, std::vector<std::uint8_t>>> requests = {
        {MessageType::getDeviceProperties, Bytes().u32(1).raw(keys).v},
        {MessageType::getDeviceProperties, Bytes().u32(0xffffffff).raw(keys).v},
        {MessageType::getStreamProperties, Bytes().u32(2).raw(keys).v},
        {MessageType::getStreamProperties, Bytes().u32(0x80000000).raw(keys).v},
        {MessageType::startStream, Bytes().u32(2).v},
        {MessageType::startStream, Bytes().u32(0xffffffff).v},
        {MessageType::stopStream, Bytes().u32(2).v},
        {MessageType::stopStream, Bytes().u32(0x7fffffff).v},
    };
    for (const auto& [type, body] : requests) {
        SCOPED_TRACE(typeName(type));
        std::string text;
        // Each bad index gets an kUnknownObject reply with a non-empty error text.
        EXPECT_EQ(peer.request(type, body, &text), platform::status::kUnknownObject);
        EXPECT_FALSE(text.empty());
        // Makes sure the connection is still usable after each error reply.
        peer.sync();
    }
    EXPECT_EQ(service_->statistics().clientsDropped, 0u);
    // No error reply may have started either stream.
    EXPECT_EQ(sourceStreamSource_.starts + sinkStreamSource_.starts, 0);
}

TEST_F(ServiceTest, WellFormedRequestsAreAnswered) {
    Peer peer(path());
    // An unsupported version is answered, not dropped; a good hello may follow.
    {
        // A hello with version 99 is sent first; the reply is read in the same order the service
        // writes it, status first and then text.
        const auto reply =
            peer.replyTo(peer.sendRequest(MessageType::hello, Bytes().u32(99).str("future").v));
        ASSERT_TRUE(reply);
        wire::MessageReader r(*reply);
        EXPECT_EQ(r.i32(), platform::status::kInvalidArgument);
        // It says which version the camera speaks, and which it was sent.
        const std::string why = r.string();
        EXPECT_NE(why.find("version 99"), std::string::npos) << why;
        EXPECT_NE(why.find("version " + std::to_string(wire::kProtocolVersion)), std::string::npos)
            << why;
    }
    // The good hello must still succeed on the same connection after the refused version.
    const std::uint64_t clientID = peer.hello();
    ASSERT_NE(clientID, 0u);
    ASSERT_NE(providerSource_.client(clientID), nullptr);
    // The peer lives in this test process, so the service must report this process's uid and pid,
    // and the name sent in helloWith's hello.
    EXPECT_EQ(providerSource_.client(clientID)->processName(), "raw-peer");
    EXPECT_EQ(providerSource_.client(clientID)->uid(), ::getuid());
    EXPECT_EQ(providerSource_.client(clientID)->pid(), ::getpid());

    {
        // Reads the device list field by field in wire order. The reply must hold one device and
        // two streams, each with one format, and nothing may be left over.
        const auto reply = peer.replyTo(peer.sendRequest(MessageType::getDevices, {}));
        ASSERT_TRUE(reply);
        wire::MessageReader r(*reply);
        EXPECT_EQ(r.i32(), platform::kNoErr);
        ASSERT_EQ(r.count(), 1u);
        EXPECT_EQ(r.u32(), 0u);
        EXPECT_EQ(r.string(), "Fake Camera");
        EXPECT_EQ(r.string(), "FAKE-CAMERA");
        ASSERT_EQ(r.count(), 2u);
        for (std::uint32_t s = 0; s < 2; ++s) {
            EXPECT_EQ(r.u32(), s);
            EXPECT_EQ(r.string(), s == 0 ? "Fake.Video" : "Fake.Sink");
            EXPECT_EQ(r.u32(), s);  // direction
            // A feeder's queue capacity: the sink's advertised size, none for the source.
            EXPECT_EQ(r.u32(), s == 0 ? 0u : static_cast<std::uint32_t>(kSinkQueueSize));
            ASSERT_EQ(r.count(), 1u);
            EXPECT_EQ(r.u32(), media::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange);
            EXPECT_EQ(r.i32(), cmio_test::kWidth);
            EXPECT_EQ(r.i32(), cmio_test::kHeight);
            EXPECT_EQ(wire::readTime(r), media::CMTimeMake(1, 30));
            EXPECT_EQ(wire::readTime(r), media::CMTimeMake(1, 30));
        }
        EXPECT_TRUE(r.atEnd());
    }
    {
        MessageType type = MessageType::getProviderProperties;
        // The reply must carry a value only for the known key; "unknown-key" is left out rather
        // than failing the request.
        wire::MessageWriter w(type);
        wire::writeKeys(w, {cmio::kCMIOExtensionPropertyProviderManufacturer, "unknown-key"});
        const auto reply = peer.replyTo(peer.sendRequest(type, w.message().body));
        ASSERT_TRUE(reply);
        wire::MessageReader r(*reply);
        EXPECT_EQ(r.i32(), platform::kNoErr);
        const wire::PropertyValues d = wire::readValues(r);
        EXPECT_TRUE(r.atEnd());
        ASSERT_EQ(d.size(), 1u);
        EXPECT_EQ(std::get<std::string>(d.at(cmio::kCMIOExtensionPropertyProviderManufacturer)),
                  "Fake Maker");
    }

    // Start twice and stop a stream never started: the source sees one start;
    // the connection's end brings the one stop.
    EXPECT_EQ(peer.request(MessageType::stopStream, Bytes().u32(kSourceIndex).v), platform::kNoErr);
    // A stop for a stream that was never started, and a second start, both succeed without
    // reaching the stream source.
    EXPECT_EQ(peer.request(MessageType::startStream, Bytes().u32(kSourceIndex).v),
              platform::kNoErr);
    EXPECT_EQ(peer.request(MessageType::startStream, Bytes().u32(kSourceIndex).v),
              platform::kNoErr);
    EXPECT_EQ(sourceStreamSource_.starts, 1);
    EXPECT_EQ(sourceStreamSource_.stops, 0);
    // Dropping the socket without a goodbye; the disconnect still stops the running stream.
    peer.close();
    ASSERT_TRUE(providerSource_.waitDisconnected(clientID));
    EXPECT_EQ(sourceStreamSource_.stops, 1);
    EXPECT_EQ(service_->statistics().clientsDropped, 0u) << "an orderly close is no drop";
}

// A client the provider refused at hello must get nothing more: no stream
// started for it, no replies.
TEST_F(ServiceTest, ClientRefusedAtHelloGetsNothingMore) {
    // Makes connectClient refuse every client, and holds it inside connectClient until
    // holdConnects(false) is called.
    providerSource_.refuseClients();
    providerSource_.holdConnects(true);
    Peer peer(path());
    const std::uint32_t helloID =
        peer.sendRequest(MessageType::hello, Bytes().u32(wire::kProtocolVersion).str("refused").v);
    // Waiting here means the startStream below reaches the socket while the service is still
    // inside connectClient for this peer.
    ASSERT_TRUE(providerSource_.waitConnectEntered());
    // Sent while the provider still decides: it sits in the socket behind hello.
    const std::uint32_t startID =
        peer.sendRequest(MessageType::startStream, Bytes().u32(kSourceIndex).v);
    providerSource_.holdConnects(false);

    std::vector<std::pair<std::uint32_t, OSStatus>> replies;
    // Reads until the service closes or goes silent for the deadline. closedByService tells the
    // two apart, and only reply messages are recorded.
    while (auto m = peer.next()) {
        if (m->type == MessageType::reply) {
            wire::MessageReader r(*m);
            replies.emplace_back(m->requestID, r.i32());
        }
    }
    EXPECT_TRUE(peer.closedByService());
    ASSERT_FALSE(replies.empty());
    // The hello's refusal must be the first reply.
    EXPECT_EQ(replies.front(), std::make_pair(helloID, platform::status::kPermissionDenied));
    for (const auto& [id, status] : replies) {
        EXPECT_NE(id, startID) << "a refused client's request was served (status " << status << ")";
    }
    EXPECT_EQ(sourceStreamSource_.starts, 0) << "a stream was started for a refused client";
    EXPECT_EQ(sourceStreamSource_.starts, sourceStreamSource_.stops)
        << "a stream started for a refused client is never stopped";
}

// Forks a child that drops root and tries to connect. The service must close the connection
// without any reply, and count it only as refused.
TEST_F(ServiceTest, PeerOfAnotherUserIsRefused) {
    if (::getuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    // Let the other user reach the socket at all; the uid check is what stops it.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(path().c_str(), 0666), 0);

    // The address and hello packet are built before fork, so the child needs no allocation.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Leaves room for the terminating zero copied by the memcpy below.
    ASSERT_LT(path().size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path().c_str(), path().size() + 1);
    const std::vector<std::uint8_t> hello = cmio_test::packet(
        MessageType::hello, Bytes().u32(wire::kProtocolVersion).str("intruder").v, 1);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The parent has threads: only plain system calls from here on.
        if (::syscall(SYS_setgroups, 0, nullptr) != 0 ||
            ::syscall(SYS_setresgid, 65534, 65534, 65534) != 0 ||
            ::syscall(SYS_setresuid, 65534, 65534, 65534) != 0) {
            ::_exit(10);
        }
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd < 0 ||
            ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::_exit(11);
        }
        ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
        // Waits up to 10 seconds for the service to answer or close.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) {
            ::_exit(12);
        }
        char buffer[512];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // Closed without a word: EOF, or a reset since our hello went unread.
        ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 13);
    }
    int status = 0;
    // The exit code tells which step failed, as listed in the message below.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: could not drop root, 11: could not connect, "
                                         "12: never closed, 13: got an answer";
    // The refused peer must not appear as connected, and the provider must never have seen it.
    const cmio::ProviderService::Statistics statistics = service_->statistics();
    EXPECT_EQ(statistics.clientsRefused, 1u);
    EXPECT_EQ(statistics.clientsConnected, 0u);
    EXPECT_EQ(providerSource_.clientCount(), 0u);

    // A normal client is served afterward, and it does not add to the refused count.
    auto good = viewer();
    expectServes(*good, 1);
    EXPECT_EQ(service_->statistics().clientsRefused, 1u);
}

}  // namespace
}  // namespace cmio_service_test
