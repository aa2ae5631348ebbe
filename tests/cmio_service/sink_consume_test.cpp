#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/cmio_service/service_fixture.h"

namespace cmio_service_test {
namespace {

using cmio::ProviderService;
using cmio_test::Descriptor;
using wire::MessageType;

struct ConsumeResult {
    media::CMSampleBufferRef sample;
    std::uint64_t sequence = 0;
    cmio::StreamDiscontinuityFlags discontinuity = 0;
    bool more = false;
    std::optional<foundation::Error> error;
};

// Collects what consume completions deliver, from whichever thread runs them.
// The state is shared so a completion that runs late (at shutdown) is safe.
class ConsumeWaiter {
public:
    cmio::ConsumeCompletion completion() {
        return [state = state_](media::CMSampleBufferRef sample, std::uint64_t sequence,
                                cmio::StreamDiscontinuityFlags discontinuity, bool more,
                                std::optional<foundation::Error> error) {
            std::lock_guard lock(state->mutex);
            state->results.push_back(
                ConsumeResult{std::move(sample), sequence, discontinuity, more, std::move(error)});
            state->arrived.notify_all();
        };
    }
    std::optional<ConsumeResult> wait() {
        std::unique_lock lock(state_->mutex);
        if (!state_->arrived.wait_for(lock, kDeadline, [&] { return !state_->results.empty(); })) {
            return std::nullopt;
        }
        ConsumeResult result = std::move(state_->results.front());
        state_->results.erase(state_->results.begin());
        ++state_->taken;
        return result;
    }
    // Completions delivered so far, taken or not.
    std::size_t count() const {
        std::lock_guard lock(state_->mutex);
        return state_->taken + state_->results.size();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable arrived;
        std::vector<ConsumeResult> results;
        std::size_t taken = 0;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

bool mentions(const std::optional<foundation::Error>& error, const std::string& text) {
    return error && error->localizedDescription.find(text) != std::string::npos;
}

class SinkTest : public ServiceTest {
protected:
    // A feeder that runs the sink stream.
    void connectFeeder() {
        feeder_ = std::make_unique<Peer>(path());
        feederID_ = feeder_->hello();
        ASSERT_NE(feederID_, 0u);
        ASSERT_EQ(feeder_->request(MessageType::startStream, Bytes().u32(kSinkIndex).v),
                  platform::kNoErr);
        client_ = providerSource_.client(feederID_);
        ASSERT_NE(client_, nullptr);
    }
    // Asks the feeder for a buffer; the request id it got.
    std::uint32_t askFeeder(ConsumeWaiter& waiter) {
        sink_->consumeSampleBufferFromClient(client_, waiter.completion());
        const auto request = feeder_->take(MessageType::consumeRequest);
        EXPECT_TRUE(request);
        if (!request) {
            return 0;
        }
        wire::MessageReader r(*request);
        EXPECT_EQ(r.u32(), kSinkIndex);
        EXPECT_TRUE(r.atEnd());
        return request->requestID;
    }
    static std::vector<std::uint8_t> frameAnswer(const Descriptor& d, std::uint64_t sequence,
                                                 bool more) {
        return Bytes().u8(1).u64(sequence).u32(0).u8(more ? 1 : 0).raw(d.bytes()).v;
    }

    std::unique_ptr<Peer> feeder_;
    std::uint64_t feederID_ = 0;
    cmio::ExtensionClientRef client_;
};

TEST_F(SinkTest, FeedersBufferTravelsByFdAndComesBackWhenDropped) {
    connectFeeder();
    ConsumeWaiter waiter;
    const std::size_t size = cmio_test::defaultLayout().dataSize;

    std::uint32_t id = askFeeder(waiter);
    UniqueFD memfd = cmio_test::makeMemfd(size, cmio_test::kGoodSeals, 0x5a);
    Descriptor d;
    d.id = 500;
    ASSERT_TRUE(
        feeder_->send(cmio_test::packet(MessageType::consumeReply, frameAnswer(d, 7, true), id, 1),
                      {memfd.get()}));
    auto result = waiter.wait();
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->error);
    ASSERT_NE(result->sample, nullptr);
    EXPECT_EQ(result->sequence, 7u);
    EXPECT_TRUE(result->more);
    media::CVPixelBufferRef image = result->sample->imageBuffer();
    EXPECT_FALSE(image->isWritable()) << "the feeder's memory is read-only here";
    EXPECT_EQ(image->planeAddress(0)[0], 0x5a);
    EXPECT_EQ(result->sample->formatDescription()->dimensions(),
              (media::CMVideoDimensions{cmio_test::kWidth, cmio_test::kHeight}));

    // The feeder gets its buffer back once the extension lets go of it.
    result.reset();
    {
        const auto early = feeder_->next(std::chrono::milliseconds(0));
        EXPECT_FALSE(early) << "released while still referenced";
    }
    image.reset();  // the last reference
    const auto release = feeder_->take(MessageType::releaseBuffer);
    ASSERT_TRUE(release);
    wire::MessageReader r(*release);
    EXPECT_EQ(r.u64(), 500u);
    EXPECT_TRUE(r.atEnd());

    // The same buffer again, by id only.
    id = askFeeder(waiter);
    d.isNew = 0;
    ASSERT_TRUE(
        feeder_->send(cmio_test::packet(MessageType::consumeReply, frameAnswer(d, 8, false), id)));
    result = waiter.wait();
    ASSERT_TRUE(result);
    ASSERT_NE(result->sample, nullptr);
    EXPECT_EQ(result->sequence, 8u);
    EXPECT_EQ(result->sample->imageBuffer()->planeAddress(0)[0], 0x5a);
    result.reset();

    // Nothing yet: neither buffer nor error.
    id = askFeeder(waiter);
    ASSERT_TRUE(feeder_->send(cmio_test::packet(MessageType::consumeReply, Bytes().u8(0).v, id)));
    result = waiter.wait();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->sample, nullptr);
    EXPECT_FALSE(result->error);

    // The feeder's own error, in its words.
    id = askFeeder(waiter);
    ASSERT_TRUE(feeder_->send(cmio_test::packet(MessageType::consumeReply,
                                                Bytes().u8(2).str("the queue ran dry").v, id)));
    result = waiter.wait();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->sample, nullptr);
    EXPECT_TRUE(mentions(result->error, "the queue ran dry"));

    // The notice that a buffer went out reaches the feeder.
    sink_->notifyScheduledOutputChanged(cmio::ExtensionScheduledOutput(8, 123456789));
    const auto notice = feeder_->take(MessageType::scheduledOutput);
    ASSERT_TRUE(notice);
    wire::MessageReader n(*notice);
    EXPECT_EQ(n.u32(), kSinkIndex);
    EXPECT_EQ(n.u64(), 8u);
    EXPECT_EQ(n.u64(), 123456789u);
    EXPECT_TRUE(n.atEnd());

    feeder_->sync();
    EXPECT_EQ(service_->statistics().clientsDropped, 0u);
    EXPECT_EQ(waiter.count(), 4u) << "each request completes once";
}

// Two clients run the sink stream; only the one whose buffer went out hears
// of it (their sequence numbers are their own and may coincide).
TEST_F(SinkTest, ScheduledOutputGoesOnlyToTheFeederWhoseBufferWentOut) {
    Peer earlier(path());
    ASSERT_NE(earlier.hello(), 0u);
    ASSERT_EQ(earlier.request(MessageType::startStream, Bytes().u32(kSinkIndex).v), platform::kNoErr);
    connectFeeder();

    ConsumeWaiter waiter;
    const std::uint32_t id = askFeeder(waiter);
    UniqueFD memfd = cmio_test::makeMemfd(cmio_test::defaultLayout().dataSize, cmio_test::kGoodSeals, 1);
    ASSERT_TRUE(feeder_->send(
        cmio_test::packet(MessageType::consumeReply, frameAnswer(Descriptor{}, 5, false), id, 1),
        {memfd.get()}));
    auto result = waiter.wait();
    ASSERT_TRUE(result && result->sample);

    sink_->notifyScheduledOutputChanged(cmio::ExtensionScheduledOutput(5, 42));
    const auto notice = feeder_->take(MessageType::scheduledOutput);
    ASSERT_TRUE(notice);
    wire::MessageReader n(*notice);
    EXPECT_EQ(n.u32(), kSinkIndex);
    EXPECT_EQ(n.u64(), 5u);
    EXPECT_EQ(n.u64(), 42u);

    earlier.sync();
    while (const auto m = earlier.next(std::chrono::milliseconds(0))) {
        EXPECT_NE(m->type, MessageType::scheduledOutput) << "a notice for another client's buffer";
    }
}

TEST_F(SinkTest, ConsumeFromAClientThatIsNoFeederFailsWithTheReason) {
    Peer viewerOnly(path());
    const std::uint64_t viewerID = viewerOnly.hello();
    ASSERT_NE(viewerID, 0u);
    const cmio::ExtensionClientRef viewerClient = providerSource_.client(viewerID);
    ConsumeWaiter waiter;

    // Never started the sink.
    sink_->consumeSampleBufferFromClient(viewerClient, waiter.completion());
    auto result = waiter.wait();
    ASSERT_TRUE(result);
    EXPECT_TRUE(mentions(result->error, "not started"))
        << (result->error ? result->error->localizedDescription : "no error");

    // Started the source stream only.
    ASSERT_EQ(viewerOnly.request(MessageType::startStream, Bytes().u32(kSourceIndex).v),
              platform::kNoErr);
    sink_->consumeSampleBufferFromClient(viewerClient, waiter.completion());
    result = waiter.wait();
    ASSERT_TRUE(result);
    EXPECT_TRUE(mentions(result->error, "not started"));

    // Started the sink, then stopped it.
    ASSERT_EQ(viewerOnly.request(MessageType::startStream, Bytes().u32(kSinkIndex).v),
              platform::kNoErr);
    ASSERT_EQ(viewerOnly.request(MessageType::stopStream, Bytes().u32(kSinkIndex).v),
              platform::kNoErr);
    sink_->consumeSampleBufferFromClient(viewerClient, waiter.completion());
    result = waiter.wait();
    ASSERT_TRUE(result);
    EXPECT_TRUE(mentions(result->error, "not started"));

    // Gone.
    ASSERT_EQ(viewerOnly.request(MessageType::startStream, Bytes().u32(kSinkIndex).v),
              platform::kNoErr);
    viewerOnly.close();
    ASSERT_TRUE(providerSource_.waitDisconnected(viewerID));
    sink_->consumeSampleBufferFromClient(viewerClient, waiter.completion());
    result = waiter.wait();
    ASSERT_TRUE(result);
    EXPECT_TRUE(mentions(result->error, "gone"))
        << (result->error ? result->error->localizedDescription : "no error");
    EXPECT_EQ(result->sample, nullptr);

    // No client at all.
    sink_->consumeSampleBufferFromClient(nullptr, waiter.completion());
    result = waiter.wait();
    ASSERT_TRUE(result);
    EXPECT_TRUE(mentions(result->error, "gone"));
    EXPECT_EQ(waiter.count(), 5u) << "each request completes once";
}

TEST_F(SinkTest, PendingRequestsFailWhenTheFeederGoesAndAreBounded) {
    connectFeeder();
    ConsumeWaiter waiter;
    for (std::size_t i = 0; i < ProviderService::kMaxPendingConsumes; ++i) {
        askFeeder(waiter);
    }
    EXPECT_EQ(waiter.count(), 0u);
    // One more than the feeder may owe: refused at once.
    sink_->consumeSampleBufferFromClient(client_, waiter.completion());
    auto result = waiter.wait();
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->error);
    EXPECT_EQ(result->error->code, platform::status::kTimedOut);

    feeder_->close();
    for (std::size_t i = 0; i < ProviderService::kMaxPendingConsumes; ++i) {
        result = waiter.wait();
        ASSERT_TRUE(result) << "request " << i << " never completed";
        EXPECT_EQ(result->sample, nullptr);
        EXPECT_TRUE(mentions(result->error, "gone"));
    }
    EXPECT_EQ(waiter.count(), ProviderService::kMaxPendingConsumes + 1);
    EXPECT_TRUE(providerSource_.waitDisconnected(feederID_));
    EXPECT_EQ(sinkStreamSource_.stops, 1);
}

TEST_F(SinkTest, BadAnswersDropTheFeederAndFailItsRequest) {
    const std::size_t size = cmio_test::defaultLayout().dataSize;
    struct Case {
        std::string name;
        std::vector<std::uint8_t> body;
        std::optional<std::pair<std::size_t, unsigned>> memfd;  // size, seals
        std::uint32_t requestIDOffset = 0;
    };
    Descriptor fresh;
    fresh.id = 900;
    Descriptor unknown = fresh;
    unknown.isNew = 0;
    const std::optional<std::pair<std::size_t, unsigned>> good =
        std::make_pair(size, cmio_test::kGoodSeals);
    const std::vector<Case> cases = {
        {"unknown answer kind", Bytes().u8(3).v, std::nullopt},
        {"empty answer", {}, std::nullopt},
        {"error text cut short", Bytes().u8(2).u32(10).raw({'a', 'b'}).v, std::nullopt},
        {"frame cut after the sequence number", Bytes().u8(1).u64(1).v, std::nullopt},
        {"frame naming a buffer never registered", frameAnswer(unknown, 1, false), std::nullopt},
        {"frame in an unsealed memfd", frameAnswer(fresh, 1, false), std::make_pair(size, 0u)},
        {"frame in a memfd smaller than its layout", frameAnswer(fresh, 1, false),
         std::make_pair(std::size_t{4096}, cmio_test::kGoodSeals)},
        {"new buffer without its fd", frameAnswer(fresh, 1, false), std::nullopt},
        {"frame with a trailing byte", Bytes().raw(frameAnswer(fresh, 1, false)).u8(0).v, good},
        {"nothing-yet with a trailing byte", Bytes().u8(0).u8(0).v, std::nullopt},
        {"error with an fd", Bytes().u8(2).str("x").v, good},
        {"answer to a request never made", Bytes().u8(0).v, std::nullopt, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int stopsBefore = sinkStreamSource_.stops;
        connectFeeder();
        ConsumeWaiter waiter;
        const std::uint32_t id = askFeeder(waiter);
        std::vector<UniqueFD> memfds;
        std::vector<int> fds;
        if (c.memfd) {
            memfds.push_back(cmio_test::makeMemfd(c.memfd->first, c.memfd->second));
            fds.push_back(memfds.back().get());
        }
        ASSERT_TRUE(feeder_->send(
            cmio_test::packet(MessageType::consumeReply, c.body, id + c.requestIDOffset,
                              static_cast<std::uint32_t>(fds.size())),
            fds));
        EXPECT_TRUE(feeder_->waitClosed());
        const auto result = waiter.wait();
        ASSERT_TRUE(result) << "the request never completed";
        EXPECT_EQ(result->sample, nullptr);
        EXPECT_TRUE(mentions(result->error, "gone"));
        EXPECT_EQ(sinkStreamSource_.stops - stopsBefore, 1);
        EXPECT_EQ(service_->clientCount(), 0u);
    }
    EXPECT_EQ(service_->statistics().clientsDropped, cases.size());
}

// A feeder's buffer that is not a picture of the sink stream's format never
// reaches the extension: the consume fails with what the stream takes, the
// buffer goes back to the feeder, and the feeder stays connected.
TEST_F(SinkTest, BufferNotOfTheStreamsFormatIsRefusedWithWhatTheStreamTakes) {
    connectFeeder();
    media::PixelBufferLayout small;
    ASSERT_EQ(media::PixelBufferLayout::make(media::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange,
                                             cmio_test::kWidth / 2, cmio_test::kHeight / 2, &small),
              platform::kNoErr);
    Descriptor d;
    d.id = 31;
    d.layout = cmio_test::RawLayout::from(small);
    d.width = cmio_test::kWidth / 2;
    d.height = cmio_test::kHeight / 2;
    ConsumeWaiter waiter;
    const std::uint32_t id = askFeeder(waiter);
    UniqueFD memfd = cmio_test::makeMemfd(small.dataSize, cmio_test::kGoodSeals);
    ASSERT_TRUE(feeder_->send(
        cmio_test::packet(MessageType::consumeReply, frameAnswer(d, 1, false), id, 1),
        {memfd.get()}));
    const auto result = waiter.wait();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->sample, nullptr);
    EXPECT_TRUE(mentions(result->error, "the stream takes 64x48 '420v'"))
        << (result->error ? result->error->localizedDescription : "no error");
    const auto release = feeder_->take(MessageType::releaseBuffer);
    ASSERT_TRUE(release) << "the refused buffer was not given back";
    wire::MessageReader r(*release);
    EXPECT_EQ(r.u64(), 31u);
    EXPECT_EQ(service_->clientCount(), 1u);
    EXPECT_EQ(service_->statistics().clientsDropped, 0u);
}

// Answering the same request twice is a protocol error; the first answer counts.
TEST_F(SinkTest, SecondAnswerToOneRequestDropsTheFeeder) {
    connectFeeder();
    ConsumeWaiter waiter;
    const std::uint32_t id = askFeeder(waiter);
    const auto answer = cmio_test::packet(MessageType::consumeReply, Bytes().u8(0).v, id);
    ASSERT_TRUE(feeder_->send(answer));
    const auto result = waiter.wait();
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->error);
    ASSERT_TRUE(feeder_->send(answer));
    EXPECT_TRUE(feeder_->waitClosed());
    EXPECT_EQ(waiter.count(), 1u);
    EXPECT_EQ(service_->statistics().clientsDropped, 1u);
}

}  // namespace
}  // namespace cmio_service_test
