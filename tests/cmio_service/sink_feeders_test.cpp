// Several feeders on one sink stream: the one that started it last and still
// runs it is the one the stream's source polls; the others wait their turn.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/cmio_service/service_fixture.h"

namespace cmio_service_test {
namespace {

using wire::MessageType;

enum class End { stops, disconnects };

struct Step {
    int feeder;  // index into the feeders started, in order
    End end;
    // What the sink's source then saw: starts and stops since the feeders
    // started, and the client its last start was for (-1: no new start).
    int starts;
    int stops;
    int pollsFeeder;
};

struct FeedersCase {
    std::string name;
    int feeders;
    std::vector<Step> steps;
};

void PrintTo(const FeedersCase& c, std::ostream* os) {
    *os << c.name;
}

class SinkFeedersTest : public ServiceTest, public testing::WithParamInterface<FeedersCase> {
protected:
    // Waits until the service has let go of `count` clients.
    bool waitForClients(std::size_t count) {
        const auto end = std::chrono::steady_clock::now() + kDeadline;
        while (service_->clientCount() != count) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            std::this_thread::yield();
        }
        return true;
    }
};

TEST_P(SinkFeedersTest, TheLatestFeederThatStillRunsIsPolled) {
    const FeedersCase& c = GetParam();
    // The service handles a disconnect in one go on its thread: a request
    // answered after the connection count dropped comes after all of it.
    Peer observer(path());
    ASSERT_NE(observer.hello(), 0u);
    std::vector<std::unique_ptr<Peer>> feeders;
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < c.feeders; ++i) {
        feeders.push_back(std::make_unique<Peer>(path()));
        ids.push_back(feeders.back()->hello());
        ASSERT_EQ(feeders.back()->request(MessageType::startStream, Bytes().u32(kSinkIndex).v),
                  platform::kNoErr);
        // Each new feeder takes the stream over at once.
        EXPECT_EQ(sinkStreamSource_.started, ids.back());
    }
    EXPECT_EQ(sinkStreamSource_.starts, c.feeders);
    const int startsBefore = sinkStreamSource_.starts;
    std::size_t connected = feeders.size() + 1;
    for (const Step& step : c.steps) {
        SCOPED_TRACE("feeder " + std::to_string(step.feeder) +
                     (step.end == End::stops ? " stops" : " disconnects"));
        if (step.end == End::stops) {
            ASSERT_EQ(
                feeders[step.feeder]->request(MessageType::stopStream, Bytes().u32(kSinkIndex).v),
                platform::kNoErr);
        } else {
            feeders[step.feeder]->close();
            connected -= 1;
            ASSERT_TRUE(waitForClients(connected));
            observer.sync();
        }
        EXPECT_EQ(sinkStreamSource_.starts - startsBefore, step.starts);
        EXPECT_EQ(sinkStreamSource_.stops, step.stops);
        if (step.pollsFeeder >= 0) {
            EXPECT_EQ(sinkStreamSource_.started, ids[step.pollsFeeder]);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Orders, SinkFeedersTest,
    testing::Values(
        // B started last: A's end changes nothing; B's end hands the stream
        // back to A; A's end then stops it.
        FeedersCase{"olderEndsFirst", 2, {{0, End::stops, 0, 0, -1}, {1, End::stops, 0, 1, -1}}},
        FeedersCase{"newerEndsFirst", 2, {{1, End::stops, 1, 0, 0}, {0, End::stops, 1, 1, -1}}},
        FeedersCase{"olderGoesFirst",
                    2,
                    {{0, End::disconnects, 0, 0, -1}, {1, End::disconnects, 0, 1, -1}}},
        FeedersCase{
            "newerGoesFirst", 2, {{1, End::disconnects, 1, 0, 0}, {0, End::disconnects, 1, 1, -1}}},
        // Three: the middle one leaves while the newest feeds, then the
        // newest leaves and the stream goes back past the middle to the first.
        FeedersCase{"middleThenNewest",
                    3,
                    {{1, End::stops, 0, 0, -1},
                     {2, End::disconnects, 1, 0, 0},
                     {0, End::stops, 1, 1, -1}}}),
    [](const testing::TestParamInfo<FeedersCase>& param) { return param.param.name; });

// A feeder that stops and starts again becomes the newest feeder again.
TEST_F(SinkFeedersTest, RestartMakesAFeederTheNewestAgain) {
    Peer a(path());
    Peer b(path());
    const std::uint64_t idA = a.hello();
    const std::uint64_t idB = b.hello();
    const auto sink = Bytes().u32(kSinkIndex).v;
    ASSERT_EQ(a.request(MessageType::startStream, sink), platform::kNoErr);
    ASSERT_EQ(b.request(MessageType::startStream, sink), platform::kNoErr);
    ASSERT_EQ(a.request(MessageType::stopStream, sink), platform::kNoErr);
    ASSERT_EQ(a.request(MessageType::startStream, sink), platform::kNoErr);
    EXPECT_EQ(sinkStreamSource_.started, idA);
    ASSERT_EQ(a.request(MessageType::stopStream, sink), platform::kNoErr);
    EXPECT_EQ(sinkStreamSource_.started, idB);
    EXPECT_EQ(sinkStreamSource_.stops, 0);
    // A second start from the feeder already polled changes nothing.
    const int starts = sinkStreamSource_.starts;
    ASSERT_EQ(b.request(MessageType::startStream, sink), platform::kNoErr);
    EXPECT_EQ(sinkStreamSource_.starts, starts);
    ASSERT_EQ(b.request(MessageType::stopStream, sink), platform::kNoErr);
    EXPECT_EQ(sinkStreamSource_.stops, 1);
}

}  // namespace
}  // namespace cmio_service_test
