/*
 * Checks how the camera service keeps a slow client from holding up the others. A client that uses
 * up its frame holds and then stops reading is dropped after a run of missed frames. Holds are
 * capped per client and go back to the buffer pool when the client dies. A client that sends
 * requests without reading the replies is cut off, and a client dropped for not reading gets a
 * goodbye first.
 */
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "tests/cmio_service/service_fixture.h"

namespace cmio_service_test {
namespace {

using cmio::ProviderService;
using wire::MessageType;

TEST_F(ServiceTest, ClientThatNeverReadsIsDroppedAndOthersKeepTheirFrames) {
    auto good = viewer();
    Peer lazy(path());
    ASSERT_NE(lazy.hello(), 0u);
    ASSERT_EQ(lazy.request(MessageType::startStream, Bytes().u32(kSourceIndex).v),
              platform::kNoErr);

    // The lazy client takes its share of holds, then misses frame after frame
    // until the service gives up on it.
    const std::size_t frames =
        ProviderService::kMaxHoldsPerClient + ProviderService::kMaxConsecutiveDrops + 10;
    // The good viewer takes, releases and syncs each frame, so it never reaches its hold cap and
    // gets every one.
    for (std::size_t i = 0; i < frames; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        // frame(i) carries i in its first byte, which lets each received frame be matched to the
        // one sent.
        source_->sendSampleBuffer(frames_.frame(static_cast<std::uint8_t>(i)), 0, 0);
        media::CMSampleBufferRef received = good->frame();
        ASSERT_NE(received, nullptr);
        EXPECT_EQ(received->imageBuffer()->planeAddress(0)[0], static_cast<std::uint8_t>(i));
        received.reset();
        good->sync();
    }
    EXPECT_TRUE(lazy.waitClosed());
    const ProviderService::Statistics statistics = service_->statistics();
    EXPECT_EQ(statistics.clientsDropped, 1u);
    // The lazy client misses frames only after its holds are used; the drop after
    // kMaxConsecutiveDrops in a row is what cuts it, and after that no frame is meant for it.
    EXPECT_EQ(statistics.framesDropped, ProviderService::kMaxConsecutiveDrops + 1);
    // Every frame reached the good viewer, plus the first kMaxHoldsPerClient that the lazy client
    // got.
    EXPECT_EQ(statistics.framesSent, frames + ProviderService::kMaxHoldsPerClient);
    EXPECT_EQ(service_->clientCount(), 1u);
    // Its holds went back with it.
    EXPECT_TRUE(eventually([&] { return frames_.pool()->statistics().outstanding == 0; }))
        << frames_.pool()->statistics().outstanding << " buffers still out";
    // The source stream still runs for the good viewer: the lazy client's leaving stopped nothing.
    EXPECT_EQ(sourceStreamSource_.starts - sourceStreamSource_.stops, 1);
    expectServes(*good, 0xee);
}

TEST_F(ServiceTest, HoldsAreCappedPerClientAndReturnWhenItDies) {
    auto holder = viewer();
    for (int i = 0; i < 20; ++i) {
        source_->sendSampleBuffer(frames_.frame(static_cast<std::uint8_t>(i)), 0, 0);
    }
    holder->sync();  // every frame that was sent sits before this reply
    // Nothing was released, so only the first kMaxHoldsPerClient of the 20 frames got through; the
    // rest count as dropped.
    EXPECT_EQ(holder->keptOfType(MessageType::frame), ProviderService::kMaxHoldsPerClient);
    std::vector<media::CMSampleBufferRef> held;
    for (std::size_t i = 0; i < ProviderService::kMaxHoldsPerClient; ++i) {
        held.push_back(holder->frame());
        ASSERT_NE(held.back(), nullptr);
        // The frames held are the earliest ones, counting up from 0, not the latest.
        EXPECT_EQ(held.back()->imageBuffer()->planeAddress(0)[0], i);
    }
    EXPECT_EQ(service_->statistics().framesSent, ProviderService::kMaxHoldsPerClient);
    EXPECT_EQ(service_->statistics().framesDropped, 20 - ProviderService::kMaxHoldsPerClient);
    EXPECT_EQ(service_->statistics().fdsSent, ProviderService::kMaxHoldsPerClient);
    EXPECT_EQ(frames_.pool()->statistics().outstanding, ProviderService::kMaxHoldsPerClient)
        << "the service keeps every buffer the client holds";

    // One back, exactly one more through.
    held.erase(held.begin());
    // Syncing here lets the release reach the service before the next frames are sent.
    holder->sync();
    source_->sendSampleBuffer(frames_.frame(100), 0, 0);
    source_->sendSampleBuffer(frames_.frame(101), 0, 0);
    holder->sync();
    // With one hold free, frame 100 goes through and frame 101 is dropped again.
    EXPECT_EQ(holder->keptOfType(MessageType::frame), 1u);
    held.push_back(holder->frame());
    ASSERT_NE(held.back(), nullptr);
    EXPECT_EQ(held.back()->imageBuffer()->planeAddress(0)[0], 100);
    EXPECT_EQ(service_->statistics().fdsSent, ProviderService::kMaxHoldsPerClient)
        << "a buffer back from the client is reused without a new fd";

    // The client dies holding everything: the pool gets all of it back.
    holder->close();
    EXPECT_TRUE(eventually([&] { return frames_.pool()->statistics().outstanding == 0; }))
        << frames_.pool()->statistics().outstanding << " buffers still out";
    EXPECT_EQ(frames_.pool()->statistics().available, frames_.pool()->statistics().allocated);
    EXPECT_TRUE(eventually([&] { return sourceStreamSource_.stops == 1; }));
    held.clear();  // releases into a closed connection go nowhere
    EXPECT_EQ(service_->statistics().clientsDropped, 0u) << "dying is no protocol error";
}

TEST_F(ServiceTest, ClientThatStopsReadingRepliesIsDropped) {
    auto good = viewer();
    Peer flood(path());
    ASSERT_NE(flood.hello(), 0u);
    const std::vector<std::uint8_t> request = cmio_test::packet(MessageType::getDevices, {}, 2);
    bool closed = false;
    // Requests go out without blocking and no reply is read. A full socket is waited on with poll,
    // and any error other than EAGAIN means the service closed the connection. The bound keeps the
    // loop from running forever.
    for (int i = 0; i < 1000000 && !closed; ++i) {
        if (::send(flood.fd(), request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            closed = true;  // EPIPE or ECONNRESET: the service let go
            break;
        }
        pollfd p{flood.fd(), POLLOUT, 0};
        // If poll times out, the service neither read the requests nor dropped the client.
        ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the service stopped reading but kept the client";
    }
    EXPECT_TRUE(closed);
    EXPECT_TRUE(flood.waitClosed());
    EXPECT_EQ(service_->clientCount(), 1u);
    EXPECT_EQ(service_->statistics().clientsDropped, 1u) << "a client that does not read counts";
    expectServes(*good, 0x42);
}

}  // namespace
}  // namespace cmio_service_test

namespace cmio_service_test {
namespace {

// A client that stops reading is told, before it is cut off, that the camera
// dropped it for that reason (it reads the goodbye once it runs again).
TEST_F(ServiceTest, ClientDroppedForNotReadingGetsAGoodbye) {
    Peer lazy(path());
    ASSERT_NE(lazy.hello(), 0u);
    ASSERT_EQ(lazy.request(wire::MessageType::startStream, Bytes().u32(kSourceIndex).v),
              platform::kNoErr);
    const std::size_t frames = cmio::ProviderService::kMaxHoldsPerClient +
                               cmio::ProviderService::kMaxConsecutiveDrops + 10;
    for (std::size_t i = 0; i < frames; ++i) {
        source_->sendSampleBuffer(frames_.frame(static_cast<std::uint8_t>(i)), 0, 0);
    }
    // The lazy client reads only now, so the goodbye must have been queued before the connection
    // was cut.
    const auto goodbye = lazy.take(wire::MessageType::goodbye);
    ASSERT_TRUE(goodbye.has_value());
    wire::MessageReader r(*goodbye);
    EXPECT_EQ(r.i32(), platform::status::kClientDropped);
    EXPECT_EQ(r.string(), "the camera dropped this client because it stopped reading frames");
    EXPECT_TRUE(r.atEnd());
    EXPECT_TRUE(lazy.waitClosed());
}

}  // namespace
}  // namespace cmio_service_test
