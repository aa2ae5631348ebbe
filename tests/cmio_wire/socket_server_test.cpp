#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "platform/cmio/wire/io_loop.h"
#include "platform/cmio/wire/seqpacket_socket.h"
#include "platform/cmio/wire/socket_server.h"
#include "platform/dispatch/event_loop.h"
#include "platform/dispatch/virtual_clock.h"
#include "platform/log/log.h"
#include "tests/cmio_wire/wire_test_support.h"

namespace platform::cmio::wire {
namespace {

const log::Logger& testLog() {
    static const log::Logger logger("platform.cmio", "socket-server-test");
    return logger;
}

// A server on a loop that the test drives itself, one round at a time.
struct ServerOnLoop {
    cmio_test::TempDir dir;
    std::shared_ptr<dispatch::EventLoop> loop =
        dispatch::EventLoop::create(dispatch::TimerSlack::ignored);
    std::unique_ptr<SocketServer> server;
    std::vector<SocketServer::Greeted> greeted;

    explicit ServerOnLoop(SocketServer::Options options) {
        UniqueFD listener;
        EXPECT_EQ(SeqpacketSocket::listen(path(), &listener), kNoErr);
        server = SocketServer::create(
            *loop, std::move(listener), std::move(options),
            [this](SocketServer::Greeted g) { greeted.push_back(std::move(g)); }, testLog());
    }
    std::string path() const { return dir.file("server.sock"); }

    UniqueFD connect() const {
        UniqueFD fd;
        EXPECT_EQ(SeqpacketSocket::connect(path(), &fd), kNoErr);
        return fd;
    }
    // Runs rounds until `done` holds; a generous bound on the rounds keeps a
    // broken server from hanging the test.
    template <typename Done>
    bool runUntil(Done done) {
        for (int round = 0; round < 10'000 && !done(); ++round) {
            loop->runOnce(100);
        }
        return done();
    }
};

// Connections that never speak are held apart, at most maxPending of them:
// one more makes the oldest silent one give way. The deadline is far away,
// so nothing but the bound thins them out.
TEST(SocketServer, HoldsAtMostMaxPendingSilentConnections) {
    SocketServer::Options options;
    options.maxPending = 16;
    options.firstMessageDeadline = std::chrono::hours(1);
    ServerOnLoop s(options);
    ASSERT_TRUE(s.server);

    std::vector<UniqueFD> silent;
    for (std::size_t i = 0; i < options.maxPending; ++i) {
        silent.push_back(s.connect());
    }
    ASSERT_TRUE(s.runUntil([&] { return s.server->statistics().accepted == options.maxPending; }));
    EXPECT_EQ(s.server->pendingCount(), options.maxPending);
    EXPECT_EQ(s.server->statistics().evicted, 0u);

    silent.push_back(s.connect());
    ASSERT_TRUE(
        s.runUntil([&] { return s.server->statistics().accepted == options.maxPending + 1; }));
    EXPECT_EQ(s.server->pendingCount(), options.maxPending);
    EXPECT_EQ(s.server->statistics().evicted, 1u);
    // The oldest gave way: its peer sees the connection end.
    char byte = 0;
    EXPECT_EQ(::recv(silent.front().get(), &byte, 1, MSG_DONTWAIT), 0);
    EXPECT_TRUE(s.greeted.empty());
}

// A connection that says nothing is closed at the first-message deadline,
// not before, on the loop's clock: here the virtual one, so the test moves
// time instead of waiting for it. The owner hears of it first and may say why.
TEST(SocketServer, ClosesASilentConnectionAtItsDeadline) {
    dispatch::VirtualClock clock;
    cmio_test::TempDir dir;
    const std::string path = dir.file("server.sock");
    IoLoop loop("socket-server-test");
    std::unique_ptr<SocketServer> server;
    std::atomic<int> overdue{0};
    loop.sync([&] {
        UniqueFD listener;
        ASSERT_EQ(SeqpacketSocket::listen(path, &listener), kNoErr);
        SocketServer::Options options;
        options.firstMessageDeadline = std::chrono::seconds(2);
        options.onFirstMessageOverdue = [&overdue](int) { overdue += 1; };
        server = SocketServer::create(
            loop.eventLoop(), std::move(listener), std::move(options),
            [](SocketServer::Greeted) { ADD_FAILURE() << "a silent connection was greeted"; },
            testLog());
    });
    ASSERT_TRUE(server);

    UniqueFD silent;
    ASSERT_EQ(SeqpacketSocket::connect(path, &silent), kNoErr);
    // Accepting is the loop's own business (no timer): wait for it.
    for (int i = 0; i < 10'000 && server->statistics().accepted == 0; ++i) {
        loop.sync([] {});
    }
    ASSERT_EQ(server->statistics().accepted, 1u);

    clock.advance(1.999);
    EXPECT_EQ(server->statistics().timedOut, 0u);
    EXPECT_EQ(server->pendingCount(), 1u);
    clock.advance(0.001);
    EXPECT_EQ(server->statistics().timedOut, 1u);
    EXPECT_EQ(overdue.load(), 1);
    EXPECT_EQ(server->pendingCount(), 0u);
    char byte = 0;
    EXPECT_EQ(::recv(silent.get(), &byte, 1, MSG_DONTWAIT), 0);
    loop.sync([&] { server.reset(); });
}

}  // namespace
}  // namespace platform::cmio::wire
