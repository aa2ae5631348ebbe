// The limits on connections: the hello deadline, the room kept apart for
// connections that have not said hello, and the client limit with its reason.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/virtual_clock.h"
#include "tests/cmio_service/service_fixture.h"

namespace cmio_service_test {
namespace {

using wire::MessageType;

// The hello deadline in virtual nanoseconds.
std::uint64_t helloDeadline() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(cmio::ProviderService::kHelloDeadline)
            .count());
}

// Connections that never say hello are closed once the hello deadline has
// passed, not before, with a goodbye that says why (on the virtual clock).
TEST_F(ServiceTest, ConnectionWithoutHelloIsClosedAfterTheDeadline) {
    platform::dispatch::VirtualClock clock;
    Peer silent(path());
    ASSERT_TRUE(eventually([&] { return service_->clientCount() == 1; }));
    clock.advanceNanoseconds(helloDeadline() - 1);
    EXPECT_EQ(service_->clientCount(), 1u);
    clock.advanceNanoseconds(1);
    const auto goodbye = silent.take(MessageType::goodbye);
    ASSERT_TRUE(goodbye.has_value()) << "the silent connection got no goodbye";
    wire::MessageReader r(*goodbye);
    EXPECT_EQ(r.i32(), platform::status::kTimedOut);
    EXPECT_EQ(r.string(), "no hello in time");
    EXPECT_TRUE(r.atEnd());
    EXPECT_TRUE(silent.waitClosed());
    EXPECT_TRUE(eventually([&] { return service_->clientCount() == 0; }));
}

// A connection that spoke but never got its hello accepted (here: refused
// for its version, which may be retried) is held to the same deadline,
// counted from its first message (on the virtual clock).
TEST_F(ServiceTest, RefusedHelloLeavesTheHelloDeadlineRunning) {
    platform::dispatch::VirtualClock clock;
    Peer peer(path());
    const auto reply =
        peer.replyTo(peer.sendRequest(MessageType::hello, Bytes().u32(99).str("future").v));
    ASSERT_TRUE(reply);
    EXPECT_EQ(wire::MessageReader(*reply).i32(), platform::status::kInvalidArgument);
    clock.advanceNanoseconds(helloDeadline() - 1);
    EXPECT_EQ(service_->clientCount(), 1u);
    clock.advanceNanoseconds(1);
    const auto goodbye = peer.take(MessageType::goodbye);
    ASSERT_TRUE(goodbye.has_value()) << "the connection without a client got no goodbye";
    wire::MessageReader r(*goodbye);
    EXPECT_EQ(r.i32(), platform::status::kTimedOut);
    EXPECT_EQ(r.string(), "no hello in time");
    EXPECT_TRUE(peer.waitClosed());
    EXPECT_TRUE(eventually([&] { return service_->clientCount() == 0; }));
}

// However many silent connections come, a client that says hello gets in:
// the silent ones have room of their own, and the oldest gives way.
TEST_F(ServiceTest, SilentConnectionsNeverLockOutAClient) {
    constexpr std::size_t kSilent =
        cmio::ProviderService::kMaxClients + cmio::ProviderService::kMaxWaitingForHello + 8;
    std::vector<std::unique_ptr<Peer>> silent;
    for (std::size_t i = 0; i < kSilent; ++i) {
        silent.push_back(std::make_unique<Peer>(path()));
        // One at a time, so no connect finds the listen backlog full.
        ASSERT_TRUE(eventually([&] { return service_->statistics().clientsConnected == i + 1; }));
    }
    auto good = viewer();
    expectServes(*good, 7);
    // The connections beyond the room for silent ones were closed as the
    // newer ones came, oldest first (the hello deadline only makes it fewer).
    EXPECT_LE(service_->clientCount(), cmio::ProviderService::kMaxWaitingForHello + 1);
    EXPECT_TRUE(silent.front()->waitClosed());
}

// A camera that serves all the clients it can refuses the next hello and
// says why; once a client leaves, there is room again.
TEST_F(ServiceTest, ClientBeyondTheLimitIsToldWhy) {
    std::vector<std::unique_ptr<Peer>> clients;
    for (std::size_t i = 0; i < cmio::ProviderService::kMaxClients; ++i) {
        clients.push_back(std::make_unique<Peer>(path()));
        ASSERT_NE(clients.back()->hello(), 0u) << "client " << i;
    }
    Peer refused(path());
    std::string why;
    EXPECT_EQ(refused.request(MessageType::hello,
                              Bytes().u32(wire::kProtocolVersion).str("one-too-many").v, &why),
              platform::status::kTooManyClients);
    EXPECT_EQ(why, "the camera serves 64 clients already; try again once one of them has ended");
    EXPECT_TRUE(refused.waitClosed());
    EXPECT_EQ(service_->statistics().clientsRefused, 1u);

    clients.front()->close();
    EXPECT_TRUE(eventually(
        [&] { return service_->clientCount() == cmio::ProviderService::kMaxClients - 1; }));
    auto good = viewer();
    expectServes(*good, 9);
}

}  // namespace
}  // namespace cmio_service_test
