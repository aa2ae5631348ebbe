/*
 * Tests SeqpacketSocket on connected pairs and on a listening path: whole messages with their fds,
 * protocol errors for bad fd counts and for oversize, truncated or empty packets, non-blocking
 * backpressure, peer close, batch reads and sends, and listen/connect rules. Each case builds a
 * fresh Pair and, where fd closing matters, a Pipe whose write end is the fd sent. Once the test
 * drops its own copy, EOF on the read end proves the receiver closed every copy it got. Raw
 * packets from cmio_test::packet and sendRaw let a header disagree with the body or the fds
 * attached. After an error, expectNextMessageIsGood shows that the socket still frames messages
 * correctly.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/cmio/wire/seqpacket_socket.h"
#include "tests/cmio_wire/wire_test_support.h"

namespace platform::cmio::wire {
namespace {

using cmio_test::Bytes;
using cmio_test::Pipe;

// Two connected ends of one socket pair: tests send on a and receive on b.
struct Pair {
    SeqpacketSocket a;
    SeqpacketSocket b;

    static Pair make() {
        UniqueFD a;
        UniqueFD b;
        // EXPECT rather than ASSERT, since gtest's ASSERT macros only work in functions that
        // return void.
        EXPECT_EQ(SeqpacketSocket::pair(&a, &b), kNoErr);
        return Pair{SeqpacketSocket(std::move(a)), SeqpacketSocket(std::move(b))};
    }
};

// Sends a getDevices message with request id 5 and checks that it arrives intact. After an error
// case, this shows that the receiving end did not lose its place in the packet stream.
void expectNextMessageIsGood(const Pair& pair) {
    MessageWriter w(MessageType::getDevices, 5);
    ASSERT_EQ(pair.a.sendMessage(w, Wait::dontWait), IoResult::ok);
    Message m;
    ASSERT_EQ(pair.b.receiveMessage(&m), IoResult::ok);
    EXPECT_EQ(m.type, MessageType::getDevices);
    EXPECT_EQ(m.requestID, 5u);
}

TEST(SeqpacketSocket, MessagesArriveWholeWithTheirFdMarkedCloseOnExec) {
    Pair pair = Pair::make();
    Pipe pipe = Pipe::make();
    // The fd we send has no close-on-exec flag; the one received must.
    UniqueFD plain(::dup(pipe.writeEnd.get()));
    // Confirms the precondition, so the later FD_CLOEXEC check proves that the receiver set the
    // flag itself.
    ASSERT_EQ(::fcntl(plain.get(), F_GETFD) & FD_CLOEXEC, 0);

    MessageWriter w(MessageType::frame, 9);
    w.u32(5).string("payload").fd(plain.get());
    ASSERT_EQ(pair.a.sendMessage(w, Wait::dontWait), IoResult::ok);
    // A second message is queued before anything is read, so the first receive must return only
    // the first packet's body and fd.
    ASSERT_EQ(pair.a.sendMessage(MessageWriter(MessageType::reply, 10).u32(6), Wait::dontWait),
              IoResult::ok);

    Message m;
    ASSERT_EQ(pair.b.receiveMessage(&m), IoResult::ok);
    EXPECT_EQ(m.type, MessageType::frame);
    EXPECT_EQ(m.requestID, 9u);
    MessageReader r(m);
    EXPECT_EQ(r.u32(), 5u);
    EXPECT_EQ(r.string(), "payload");
    // atEnd shows that the body held exactly the u32 and the string, nothing more.
    EXPECT_TRUE(r.atEnd());
    ASSERT_EQ(m.fds.size(), 1u);
    EXPECT_NE(::fcntl(m.fds[0].get(), F_GETFD) & FD_CLOEXEC, 0);
    // It is the same pipe.
    ASSERT_EQ(::write(m.fds[0].get(), "x", 1), 1);
    char c = 0;
    EXPECT_EQ(::read(pipe.readEnd.get(), &c, 1), 1);
    EXPECT_EQ(c, 'x');

    Message second;
    ASSERT_EQ(pair.b.receiveMessage(&second), IoResult::ok);
    EXPECT_EQ(second.type, MessageType::reply);
    EXPECT_TRUE(second.fds.empty());
    Message none;
    // The queue is now empty and receive does not block, so it reports wouldBlock.
    EXPECT_EQ(pair.b.receiveMessage(&none), IoResult::wouldBlock);
}

// Every case must fail, including announced equal to sent with 2 or 8 fds, so a matching count
// alone does not make a valid message.
TEST(SeqpacketSocket, WrongFdCountsAreProtocolErrorsAndEveryFdIsClosed) {
    struct Case {
        std::uint32_t announced;
        std::size_t sent;
    };
    // 253 is the most one message can carry; far more than the receiver has
    // room for, so the kernel truncates the control data.
    const std::vector<Case> cases = {{1, 2}, {2, 2}, {0, 1}, {1, 0},  {0, 3},
                                     {1, 8}, {1, 9}, {8, 8}, {1, 253}};
    for (const Case& c : cases) {
        SCOPED_TRACE("announced " + std::to_string(c.announced) + ", sent " +
                     std::to_string(c.sent));
        Pair pair = Pair::make();
        Pipe pipe = Pipe::make();
        // c.sent copies of the same write-end number. The kernel installs a separate fd for each
        // one at the receiver, so EOF needs every one of them closed.
        const std::vector<int> fds(c.sent, pipe.writeEnd.get());
        ASSERT_TRUE(cmio_test::sendRaw(
            pair.a.fd(), cmio_test::packet(MessageType::sinkEnqueue, {0}, 1, c.announced), fds));
        Message m;
        EXPECT_EQ(pair.b.receiveMessage(&m), IoResult::protocolError);
        // On a protocol error no received fd is handed to the caller.
        EXPECT_TRUE(m.fds.empty());
        // The test's own write end must go first; otherwise the read end can never see EOF.
        pipe.writeEnd.reset();
        EXPECT_TRUE(pipe.allWriteEndsClosed()) << "a received fd stayed open";
        // The socket itself stays usable; dropping the peer is the caller's call.
        expectNextMessageIsGood(pair);
    }
}

TEST(SeqpacketSocket, OversizeTruncatedAndEmptyPacketsAreNotMessages) {
    struct Case {
        const char* name;
        std::size_t bodySize;
        bool withFd;
    };
    // Case one: header plus body is kMaxMessageSize + 1 bytes, just past the limit. Case two is
    // 4096 bytes past the limit itself, and the case names say the receive buffer truncates it.
    const std::vector<Case> cases = {
        {"one byte over the limit (fits the receive buffer)", kMaxMessageSize - kHeaderSize + 1,
         true},
        {"truncated by the receive buffer", kMaxMessageSize + 4096, true},
        {"truncated, no fd", 100 * 1024, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair = Pair::make();
        Pipe pipe = Pipe::make();
        std::vector<int> fds;
        if (c.withFd) {
            fds.push_back(pipe.writeEnd.get());
        }
        const int big = 512 * 1024;
        // Raises the send buffer so that sendmsg accepts a single packet of these sizes instead of
        // refusing it.
        ASSERT_EQ(::setsockopt(pair.a.fd(), SOL_SOCKET, SO_SNDBUF, &big, sizeof big), 0);
        ASSERT_TRUE(cmio_test::sendRaw(
            pair.a.fd(),
            cmio_test::packet(MessageType::reply, std::vector<std::uint8_t>(c.bodySize, 0x55), 0,
                              static_cast<std::uint32_t>(fds.size())),
            fds));
        Message m;
        EXPECT_EQ(pair.b.receiveMessage(&m), IoResult::protocolError);
        pipe.writeEnd.reset();
        EXPECT_TRUE(pipe.allWriteEndsClosed());
        expectNextMessageIsGood(pair);
    }

    // A zero-length packet carries no header: never a message. (The socket
    // reports it like an orderly shutdown; either way the caller drops the peer.)
    Pair pair = Pair::make();
    // An empty byte vector is sent as a zero-length packet with no fds.
    ASSERT_TRUE(cmio_test::sendRaw(pair.a.fd(), {}));
    Message m;
    const IoResult result = pair.b.receiveMessage(&m);
    EXPECT_TRUE(result == IoResult::closed || result == IoResult::protocolError);
}

// Two fds on one message are more than the sender allows; it must refuse before writing anything.
TEST(SeqpacketSocket, SenderRefusesMoreFdsThanAMessageMayCarry) {
    Pair pair = Pair::make();
    Pipe pipe = Pipe::make();
    MessageWriter w(MessageType::frame);
    w.u32(1).fd(pipe.writeEnd.get()).fd(pipe.writeEnd.get());
    EXPECT_EQ(pair.a.sendMessage(w, Wait::dontWait), IoResult::protocolError);
    Message m;
    EXPECT_EQ(pair.b.receiveMessage(&m), IoResult::wouldBlock) << "nothing may have been sent";
}

// Sends 4000-byte messages until a send is not ok. The 100000 bound ends the loop if the peer
// never fills.
TEST(SeqpacketSocket, NonBlockingSendsReportAFullPeerAndRecover) {
    Pair pair = Pair::make();
    MessageWriter w(MessageType::reply);
    w.string(std::string(4000, 'q'));
    std::size_t sent = 0;
    IoResult result = IoResult::ok;
    for (; sent < 100000; ++sent) {
        result = pair.a.sendMessage(w, Wait::dontWait);
        if (result != IoResult::ok) {
            break;
        }
    }
    ASSERT_EQ(result, IoResult::wouldBlock);
    ASSERT_GT(sent, 0u);
    Message m;
    // Reading eight messages frees room at the peer, so one more non-blocking send succeeds.
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(pair.b.receiveMessage(&m), IoResult::ok);
    }
    EXPECT_EQ(pair.a.sendMessage(w, Wait::dontWait), IoResult::ok);
}

TEST(SeqpacketSocket, PeerCloseIsSeenAfterTheQueuedMessages) {
    Pair pair = Pair::make();
    ASSERT_EQ(pair.a.sendMessage(MessageWriter(MessageType::getDevices), Wait::dontWait),
              IoResult::ok);
    // Assigning a default-constructed socket closes a's end; this is how the test makes the peer
    // close.
    pair.a = SeqpacketSocket();
    Message m;
    EXPECT_EQ(pair.b.receiveMessage(&m), IoResult::ok);
    // The close shows up only after the message that was already queued has been read.
    EXPECT_EQ(pair.b.receiveMessage(&m), IoResult::closed);
    // Sending to a closed peer also reports closed.
    EXPECT_EQ(pair.b.sendMessage(MessageWriter(MessageType::reply), Wait::dontWait),
              IoResult::closed);
}

// A batch read takes every waiting message, in order and with its fds, in
// one call; it stops at the first that is not a message, keeps the ones
// before it, and closes every fd of the ones after it.
TEST(SeqpacketSocket, BatchReadsTakeWhatWaitsAndStopAtTheFirstBadOne) {
    // One case: raw packets, an optional peer close, the expected batch result and how many
    // messages it keeps.
    struct Case {
        const char* name;
        // What the peer sends, then whether it closes its end.
        std::vector<std::vector<std::uint8_t>> packets;
        bool peerCloses;
        IoResult expected;
        std::size_t messages;  // read before the result
    };
    // good(id) is a releaseBuffer message whose body is the u64 id, announcing one fd. Each packet
    // is sent with one copy of the pipe's write end.
    const auto good = [](std::uint32_t id) {
        return cmio_test::packet(MessageType::releaseBuffer, Bytes().u64(id).v, 0, 1);
    };
    // The body alone is kMaxBatchedMessageSize bytes, so with its header the packet exceeds the
    // batch limit.
    const std::vector<std::uint8_t> oversize = cmio_test::packet(
        MessageType::releaseBuffer,
        std::vector<std::uint8_t>(SeqpacketSocket::kMaxBatchedMessageSize, 0), 0, 1);
    // A type number the test expects to be rejected, with an otherwise well-formed body and one
    // fd.
    const std::vector<std::uint8_t> badType = cmio_test::packet(13u, Bytes().u64(1).v, 0, 1);
    const Case cases[] = {
        {"three good ones", {good(1), good(2), good(3)}, false, IoResult::ok, 3},
        {"a bad type in the middle",
         {good(1), badType, good(3), good(4)},
         false,
         IoResult::protocolError,
         1},
        {"one over the batch size limit",
         {good(1), oversize, good(3)},
         false,
         IoResult::protocolError,
         1},
        {"the peer closed after two", {good(1), good(2)}, true, IoResult::closed, 2},
        {"nothing waits", {}, false, IoResult::wouldBlock, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair = Pair::make();
        Pipe pipe = Pipe::make();
        for (const auto& packet : c.packets) {
            ASSERT_TRUE(cmio_test::sendRaw(pair.a.fd(), packet, {pipe.writeEnd.get()}));
        }
        if (c.peerCloses) {
            pair.a = SeqpacketSocket();
        }
        std::vector<Message> read;
        // kMaxBatch is far above any case's packet count, so only bad packets, a close or an empty
        // queue end the read.
        EXPECT_EQ(pair.b.receiveMessages(&read, SeqpacketSocket::kMaxBatch), c.expected);
        ASSERT_EQ(read.size(), c.messages);
        for (std::size_t i = 0; i < read.size(); ++i) {
            MessageReader r(read[i]);
            // Kept messages carry ids 1, 2, … in the order they were sent.
            EXPECT_EQ(r.u64(), i + 1);
            EXPECT_EQ(read[i].fds.size(), 1u);
        }
        // Clearing destroys the kept messages and their fds, so the EOF check covers kept and
        // dropped fds alike.
        read.clear();
        pipe.writeEnd.reset();
        EXPECT_TRUE(pipe.allWriteEndsClosed()) << "an fd of the batch stayed open";
    }
}

// A batch never reads past maxCount: the rest waits for the next read.
TEST(SeqpacketSocket, BatchReadsStopAtTheirCount) {
    Pair pair = Pair::make();
    for (std::uint64_t id = 1; id <= 5; ++id) {
        ASSERT_EQ(
            pair.a.sendMessage(MessageWriter(MessageType::releaseBuffer).u64(id), Wait::dontWait),
            IoResult::ok);
    }
    std::vector<Message> read;
    ASSERT_EQ(pair.b.receiveMessages(&read, 3), IoResult::ok);
    ASSERT_EQ(read.size(), 3u);
    // receiveMessages appends: only two remain, so 3 + 2 = 5 in the vector.
    ASSERT_EQ(pair.b.receiveMessages(&read, 3), IoResult::ok);
    ASSERT_EQ(read.size(), 5u);
    for (std::uint64_t i = 0; i < 5; ++i) {
        MessageReader r(read[i]);
        EXPECT_EQ(r.u64(), i + 1);
    }
    // wouldBlock is reported even though the vector already holds messages from earlier calls.
    EXPECT_EQ(pair.b.receiveMessages(&read, 3), IoResult::wouldBlock);
}

// Several messages in one send arrive whole and in order, past one batch's
// worth; a peer that fills up takes what fit, and the sender learns how many.
TEST(SeqpacketSocket, BatchSendsKeepOrderAndCountWhatFitsAFullPeer) {
    // Builds count releaseBuffer messages with ids first, first+1, …, each padded with a string of
    // padding bytes.
    const auto numbered = [](std::uint64_t first, std::size_t count, std::size_t padding) {
        std::vector<Message> messages;
        for (std::size_t i = 0; i < count; ++i) {
            MessageWriter w(MessageType::releaseBuffer);
            w.u64(first + i).string(std::string(padding, 'p'));
            messages.push_back(std::move(w.message()));
        }
        return messages;
    };
    const auto readAll = [](const SeqpacketSocket& socket) {
        std::vector<std::uint64_t> ids;
        Message m;
        while (socket.receiveMessage(&m) == IoResult::ok) {
            MessageReader r(m);
            ids.push_back(r.u64());
        }
        return ids;
    };
    Pair pair = Pair::make();
    // kMaxBatch + 5 messages make one sendMessages call go past a single batch.
    const std::size_t many = SeqpacketSocket::kMaxBatch + 5;
    std::size_t sent = 0;
    EXPECT_EQ(pair.a.sendMessages(numbered(1, many, 0), Wait::dontWait, &sent), IoResult::ok);
    EXPECT_EQ(sent, many);
    std::vector<std::uint64_t> expected;
    for (std::uint64_t id = 1; id <= many; ++id) {
        expected.push_back(id);
    }
    EXPECT_EQ(readAll(pair.b), expected);

    // 4000-byte messages until the peer is full.
    IoResult result = IoResult::ok;
    std::uint64_t next = 1;
    // next advances by sent, which on wouldBlock counts only what went out. If the last call sends
    // 3 of 8 with next at 41, next becomes 44, so ids 1 to 43 arrived.
    while (result == IoResult::ok && next < 100000) {
        result = pair.a.sendMessages(numbered(next, 8, 4000), Wait::dontWait, &sent);
        next += sent;
    }
    EXPECT_EQ(result, IoResult::wouldBlock);
    const std::vector<std::uint64_t> arrived = readAll(pair.b);
    ASSERT_EQ(arrived.size(), next - 1) << "the count of what went is wrong";
    EXPECT_EQ(arrived.back(), next - 1);
    // Closing b makes the next send report closed with nothing counted as sent.
    pair.b = SeqpacketSocket();
    EXPECT_EQ(pair.a.sendMessages(numbered(1, 2, 0), Wait::dontWait, &sent), IoResult::closed);
    EXPECT_EQ(sent, 0u);
}

TEST(SeqpacketSocket, ListenConnectAndStaleSockets) {
    cmio_test::TempDir dir;
    const std::string path = dir.file("p.sock");
    UniqueFD listener;
    ASSERT_EQ(SeqpacketSocket::listen(path, &listener), kNoErr);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    // The socket file has owner read and write bits only.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "only this user may connect";

    UniqueFD client;
    ASSERT_EQ(SeqpacketSocket::connect(path, &client), kNoErr);
    // connect hands back a fd that is already non-blocking and close-on-exec.
    EXPECT_NE(::fcntl(client.get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(client.get(), F_GETFD) & FD_CLOEXEC, 0);
    UniqueFD accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted.isValid());
    ASSERT_EQ(SeqpacketSocket(std::move(client))
                  .sendMessage(MessageWriter(MessageType::hello), Wait::dontWait),
              IoResult::ok);
    Message m;
    EXPECT_EQ(SeqpacketSocket(std::move(accepted)).receiveMessage(&m), IoResult::ok);

    // A socket left behind by a dead provider is replaced.
    listener.reset();
    UniqueFD again;
    EXPECT_EQ(SeqpacketSocket::listen(path, &again), kNoErr);

    // Anything that is not a socket is never removed.
    const std::string file = dir.file("not-a-socket");
    std::ofstream(file) << "keep me";
    UniqueFD refused;
    // A regular file at the path makes listen fail and leave the fd invalid. The lines after this
    // check that the file's text is unchanged.
    EXPECT_NE(SeqpacketSocket::listen(file, &refused), kNoErr);
    EXPECT_FALSE(refused.isValid());
    std::ifstream in(file);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "keep me");

    UniqueFD none;
    // No socket at the path is reported as kNotConnected.
    EXPECT_EQ(SeqpacketSocket::connect(dir.file("missing.sock"), &none), status::kNotConnected);
    // A 200-character name makes the path longer than sockaddr_un's sun_path can hold, for both
    // connect and listen.
    EXPECT_EQ(SeqpacketSocket::connect(dir.path() + "/" + std::string(200, 'l'), &none),
              status::kInvalidArgument);
    EXPECT_EQ(SeqpacketSocket::listen(dir.path() + "/" + std::string(200, 'l'), &none),
              status::kInvalidArgument);
}

}  // namespace
}  // namespace platform::cmio::wire
