// The sink path in the service: a feeder's enqueued buffers travel to the
// service as they are enqueued, are held there in order, and a consume
// request is answered from them at once, on the caller's thread.
#include <gtest/gtest.h>
#include <poll.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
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

std::string describe(const std::optional<foundation::Error>& error) {
    return error ? error->localizedDescription : "no error";
}

class SinkTest : public ServiceTest {
protected:
    // A feeder that runs the sink stream.
    void connectFeeder(bool start = true) {
        feeder_ = std::make_unique<Peer>(path());
        feederID_ = feeder_->hello();
        ASSERT_NE(feederID_, 0u);
        if (start) {
            ASSERT_EQ(feeder_->request(MessageType::startStream, Bytes().u32(kSinkIndex).v),
                      platform::kNoErr);
        }
        client_ = providerSource_.client(feederID_);
        ASSERT_NE(client_, nullptr);
    }
    static std::vector<std::uint8_t> enqueueBody(const Descriptor& d,
                                                 std::uint32_t stream = kSinkIndex) {
        return Bytes().u32(stream).raw(d.bytes()).v;
    }
    // Sends buffer `d` as the feeder's library does on an enqueue; with
    // `firstByte` a fresh memfd goes along (d.isNew must be 1).
    void enqueue(const Descriptor& d, std::optional<std::uint8_t> firstByte = std::nullopt) {
        std::vector<int> fds;
        UniqueFD memfd;
        if (firstByte) {
            memfd = cmio_test::makeMemfd(cmio_test::defaultLayout().dataSize, cmio_test::kGoodSeals,
                                         *firstByte);
            fds.push_back(memfd.get());
        }
        ASSERT_TRUE(feeder_->send(cmio_test::packet(MessageType::sinkEnqueue, enqueueBody(d), 0,
                                                    static_cast<std::uint32_t>(fds.size())),
                                  fds));
    }
    // One consume request; it is answered before it returns.
    ConsumeResult consume(const cmio::ExtensionClientRef& client) {
        ConsumeWaiter waiter;
        sink_->consumeSampleBufferFromClient(client, waiter.completion());
        EXPECT_EQ(waiter.count(), 1u) << "not answered on the caller's thread";
        auto result = waiter.wait();
        return result ? std::move(*result) : ConsumeResult{};
    }
    // The feeder's next "taken" notice: (buffer id, sequence number).
    std::optional<std::pair<std::uint64_t, std::uint64_t>> taken() {
        const auto m = feeder_->take(MessageType::sinkConsumed);
        if (!m) {
            return std::nullopt;
        }
        wire::MessageReader r(*m);
        EXPECT_EQ(r.u32(), kSinkIndex);
        const std::uint64_t id = r.u64();
        const std::uint64_t sequence = r.u64();
        EXPECT_TRUE(r.atEnd());
        return std::make_pair(id, sequence);
    }

    static Descriptor buffer(std::uint64_t id, bool isNew) {
        Descriptor d;
        d.id = id;
        d.isNew = isNew ? 1 : 0;
        return d;
    }

    std::unique_ptr<Peer> feeder_;
    std::uint64_t feederID_ = 0;
    cmio::ExtensionClientRef client_;
};

TEST_F(SinkTest, EnqueuedBuffersAreHeldInOrderAndTakenWithoutAskingTheFeeder) {
    connectFeeder();
    // Nothing yet: neither buffer nor error, and no traffic to the feeder.
    ConsumeResult result = consume(client_);
    EXPECT_EQ(result.sample, nullptr);
    EXPECT_FALSE(result.error) << describe(result.error);

    enqueue(buffer(500, true), 0x5a);
    enqueue(buffer(501, true), 0x5b);
    feeder_->sync();  // both are held now
    EXPECT_EQ(feeder_->keptOfType(MessageType::sinkConsumed), 0u) << "the feeder was asked";

    result = consume(client_);
    ASSERT_NE(result.sample, nullptr) << describe(result.error);
    EXPECT_FALSE(result.error);
    EXPECT_EQ(result.sequence, 1u);
    EXPECT_TRUE(result.more);
    media::CVPixelBufferRef image = result.sample->imageBuffer();
    EXPECT_FALSE(image->isWritable()) << "the feeder's memory is read-only here";
    EXPECT_EQ(image->planeAddress(0)[0], 0x5a);
    EXPECT_EQ(result.sample->formatDescription()->dimensions(),
              (media::CMVideoDimensions{cmio_test::kWidth, cmio_test::kHeight}));
    EXPECT_EQ(taken(), std::make_pair(std::uint64_t{500}, std::uint64_t{1}));

    const ConsumeResult second = consume(client_);
    ASSERT_NE(second.sample, nullptr);
    EXPECT_EQ(second.sequence, 2u);
    EXPECT_FALSE(second.more);
    EXPECT_EQ(second.sample->imageBuffer()->planeAddress(0)[0], 0x5b);
    EXPECT_EQ(taken(), std::make_pair(std::uint64_t{501}, std::uint64_t{2}));

    // The feeder gets its buffer back once the extension lets go of it.
    result.sample.reset();
    feeder_->sync();
    EXPECT_EQ(feeder_->keptOfType(MessageType::releaseBuffer), 0u) << "released while referenced";
    image.reset();  // the last reference
    const auto release = feeder_->take(MessageType::releaseBuffer);
    ASSERT_TRUE(release);
    wire::MessageReader r(*release);
    EXPECT_EQ(r.u64(), 500u);
    EXPECT_TRUE(r.atEnd());

    // The same buffer again, by id only.
    enqueue(buffer(500, false));
    feeder_->sync();
    const ConsumeResult again = consume(client_);
    ASSERT_NE(again.sample, nullptr);
    EXPECT_EQ(again.sequence, 3u);
    EXPECT_EQ(again.sample->imageBuffer()->planeAddress(0)[0], 0x5a);

    // The notice that a buffer went out reaches the feeder.
    sink_->notifyScheduledOutputChanged(cmio::ExtensionScheduledOutput(3, 123456789));
    const auto notice = feeder_->take(MessageType::scheduledOutput);
    ASSERT_TRUE(notice);
    wire::MessageReader n(*notice);
    EXPECT_EQ(n.u32(), kSinkIndex);
    EXPECT_EQ(n.u64(), 3u);
    EXPECT_EQ(n.u64(), 123456789u);
    EXPECT_TRUE(n.atEnd());
    EXPECT_EQ(service_->statistics().clientsDropped, 0u);
}

// What one frame tells its feeder (taken, then gone out) leaves at the end of
// the round on the camera's queue, in one send, so the feeder's process wakes
// once for it. The camera handles the frame in a work item of its own, as the
// camera extension does.
TEST_F(SinkTest, AFramesNoticesLeaveTogetherAtTheEndOfTheCamerasRound) {
    connectFeeder();
    enqueue(buffer(700, true), 7);
    feeder_->sync();
    const auto queue =
        platform::dispatch::Queue::create("test.frames", platform::dispatch::QoS::userInteractive);
    media::CMSampleBufferRef kept;  // as a viewer holds it
    bool noticeWentEarly = false;
    queue->sync([&] {
        sink_->consumeSampleBufferFromClient(client_, [&](media::CMSampleBufferRef sample,
                                                          std::uint64_t sequence,
                                                          cmio::StreamDiscontinuityFlags, bool,
                                                          std::optional<foundation::Error>) {
            queue->async([&, sample = std::move(sample), sequence]() mutable {
                pollfd readable{feeder_->fd(), POLLIN, 0};
                noticeWentEarly = ::poll(&readable, 1, 0) != 0;
                sink_->notifyScheduledOutputChanged(cmio::ExtensionScheduledOutput(sequence, 77));
                kept = std::move(sample);
            });
        });
    });
    queue->sync([] {});  // after that round
    EXPECT_NE(kept, nullptr);
    EXPECT_FALSE(noticeWentEarly) << "the taken notice left before the frame was handled";
    const auto first = feeder_->next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->type, MessageType::sinkConsumed);
    const auto second = feeder_->next(std::chrono::milliseconds(0));
    ASSERT_TRUE(second) << "the scheduled-output notice did not go with it";
    EXPECT_EQ(second->type, MessageType::scheduledOutput);
    EXPECT_EQ(service_->statistics().clientsDropped, 0u);
}

// Buffers enqueued before the stream starts wait for it; a withdrawn one is
// never taken.
TEST_F(SinkTest, BuffersWaitForTheStartAndWithdrawnOnesAreNeverTaken) {
    connectFeeder(false);
    enqueue(buffer(600, true), 1);
    enqueue(buffer(601, true), 2);
    feeder_->sync();
    ConsumeResult result = consume(client_);
    EXPECT_EQ(result.sample, nullptr);
    EXPECT_TRUE(mentions(result.error, "not started")) << describe(result.error);

    ASSERT_TRUE(feeder_->send(
        cmio_test::packet(MessageType::sinkWithdraw, Bytes().u32(kSinkIndex).u64(600).v)));
    // Withdrawing what is not held (taken already, or never sent) is no error.
    ASSERT_TRUE(feeder_->send(
        cmio_test::packet(MessageType::sinkWithdraw, Bytes().u32(kSinkIndex).u64(999).v)));
    ASSERT_EQ(feeder_->request(MessageType::startStream, Bytes().u32(kSinkIndex).v),
              platform::kNoErr);
    result = consume(client_);
    ASSERT_NE(result.sample, nullptr) << describe(result.error);
    EXPECT_EQ(result.sample->imageBuffer()->planeAddress(0)[0], 2);
    EXPECT_FALSE(result.more);
    EXPECT_EQ(taken(), std::make_pair(std::uint64_t{601}, std::uint64_t{1}));
    result = consume(client_);
    EXPECT_EQ(result.sample, nullptr);
    EXPECT_FALSE(result.error);
    EXPECT_EQ(service_->clientCount(), 1u);
}

// Two clients run the sink stream; only the one whose buffer went out hears
// of it (their sequence numbers are their own and may coincide).
TEST_F(SinkTest, ScheduledOutputGoesOnlyToTheFeederWhoseBufferWentOut) {
    Peer earlier(path());
    ASSERT_NE(earlier.hello(), 0u);
    ASSERT_EQ(earlier.request(MessageType::startStream, Bytes().u32(kSinkIndex).v),
              platform::kNoErr);
    connectFeeder();

    enqueue(buffer(1, true), 1);
    feeder_->sync();
    const ConsumeResult result = consume(client_);
    ASSERT_NE(result.sample, nullptr);

    sink_->notifyScheduledOutputChanged(cmio::ExtensionScheduledOutput(result.sequence, 42));
    const auto notice = feeder_->take(MessageType::scheduledOutput);
    ASSERT_TRUE(notice);
    wire::MessageReader n(*notice);
    EXPECT_EQ(n.u32(), kSinkIndex);
    EXPECT_EQ(n.u64(), result.sequence);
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

    // Never started the sink.
    ConsumeResult result = consume(viewerClient);
    EXPECT_TRUE(mentions(result.error, "not started")) << describe(result.error);

    // Started the source stream only.
    ASSERT_EQ(viewerOnly.request(MessageType::startStream, Bytes().u32(kSourceIndex).v),
              platform::kNoErr);
    result = consume(viewerClient);
    EXPECT_TRUE(mentions(result.error, "not started"));

    // Started the sink, then stopped it: an ordinary end, so a poll still on
    // its way finds nothing, and no failure to log; the same once it is gone.
    ASSERT_EQ(viewerOnly.request(MessageType::startStream, Bytes().u32(kSinkIndex).v),
              platform::kNoErr);
    ASSERT_EQ(viewerOnly.request(MessageType::stopStream, Bytes().u32(kSinkIndex).v),
              platform::kNoErr);
    result = consume(viewerClient);
    EXPECT_FALSE(result.error) << describe(result.error);
    EXPECT_EQ(result.sample, nullptr);
    {
        Peer stopsThenLeaves(path());
        const std::uint64_t id = stopsThenLeaves.hello();
        ASSERT_NE(id, 0u);
        ASSERT_EQ(stopsThenLeaves.request(MessageType::startStream, Bytes().u32(kSinkIndex).v),
                  platform::kNoErr);
        ASSERT_EQ(stopsThenLeaves.request(MessageType::stopStream, Bytes().u32(kSinkIndex).v),
                  platform::kNoErr);
        const cmio::ExtensionClientRef client = providerSource_.client(id);
        stopsThenLeaves.close();
        ASSERT_TRUE(providerSource_.waitDisconnected(id));
        result = consume(client);
        EXPECT_FALSE(result.error) << describe(result.error);
    }

    // Gone, with a buffer it had enqueued.
    ASSERT_EQ(viewerOnly.request(MessageType::startStream, Bytes().u32(kSinkIndex).v),
              platform::kNoErr);
    ASSERT_TRUE(viewerOnly.send(
        cmio_test::packet(MessageType::sinkEnqueue, enqueueBody(buffer(7, true)), 0, 1),
        {cmio_test::makeMemfd(cmio_test::defaultLayout().dataSize, cmio_test::kGoodSeals).get()}));
    viewerOnly.sync();
    const int stopsBefore = sinkStreamSource_.stops;
    viewerOnly.close();
    ASSERT_TRUE(providerSource_.waitDisconnected(viewerID));
    result = consume(viewerClient);
    EXPECT_TRUE(mentions(result.error, "gone")) << describe(result.error);
    EXPECT_EQ(result.sample, nullptr);
    EXPECT_EQ(sinkStreamSource_.stops - stopsBefore, 1) << "its stream stopped with it";

    // No client at all.
    result = consume(nullptr);
    EXPECT_TRUE(mentions(result.error, "gone"));

    // The source stream is no sink.
    ConsumeWaiter waiter;
    source_->consumeSampleBufferFromClient(viewerClient, waiter.completion());
    const auto onSource = waiter.wait();
    ASSERT_TRUE(onSource);
    EXPECT_EQ(onSource->error ? onSource->error->code : 0, platform::status::kUnknownObject);
}

TEST_F(SinkTest, BadSinkMessagesDropTheFeeder) {
    const std::size_t size = cmio_test::defaultLayout().dataSize;
    struct Case {
        std::string name;
        MessageType type;
        std::vector<std::uint8_t> body;
        std::optional<std::pair<std::size_t, unsigned>> memfd;  // size, seals
        int enqueuedBefore = 0;                                 // good buffers enqueued first
    };
    const std::optional<std::pair<std::size_t, unsigned>> good =
        std::make_pair(size, cmio_test::kGoodSeals);
    const Descriptor fresh = buffer(900, true);
    const std::vector<Case> cases = {
        {"enqueue cut short", MessageType::sinkEnqueue, Bytes().u32(kSinkIndex).u64(900).v, good},
        {"enqueue without a stream", MessageType::sinkEnqueue, {}, std::nullopt},
        {"enqueue naming a buffer never registered", MessageType::sinkEnqueue,
         enqueueBody(buffer(900, false)), std::nullopt},
        {"enqueue in an unsealed memfd", MessageType::sinkEnqueue, enqueueBody(fresh),
         std::make_pair(size, 0u)},
        {"enqueue in a memfd smaller than its planes", MessageType::sinkEnqueue, enqueueBody(fresh),
         std::make_pair(std::size_t{4096}, cmio_test::kGoodSeals)},
        {"new buffer without its fd", MessageType::sinkEnqueue, enqueueBody(fresh), std::nullopt},
        {"enqueue with a trailing byte", MessageType::sinkEnqueue,
         Bytes().raw(enqueueBody(fresh)).u8(0).v, good},
        {"enqueue into the source stream", MessageType::sinkEnqueue,
         enqueueBody(fresh, kSourceIndex), good},
        {"enqueue into no stream", MessageType::sinkEnqueue, enqueueBody(fresh, 7), good},
        {"more than the queue holds", MessageType::sinkEnqueue, enqueueBody(fresh), good,
         static_cast<int>(kSinkQueueSize)},
        {"withdraw cut short", MessageType::sinkWithdraw, Bytes().u32(kSinkIndex).v, std::nullopt},
        {"withdraw with an fd", MessageType::sinkWithdraw, Bytes().u32(kSinkIndex).u64(1).v, good},
        {"withdraw from the source stream", MessageType::sinkWithdraw,
         Bytes().u32(kSourceIndex).u64(1).v, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int stopsBefore = sinkStreamSource_.stops;
        connectFeeder();
        for (int i = 0; i < c.enqueuedBefore; ++i) {
            enqueue(buffer(100 + static_cast<std::uint64_t>(i), true), 1);
        }
        std::vector<UniqueFD> memfds;
        std::vector<int> fds;
        if (c.memfd) {
            memfds.push_back(cmio_test::makeMemfd(c.memfd->first, c.memfd->second));
            fds.push_back(memfds.back().get());
        }
        ASSERT_TRUE(feeder_->send(
            cmio_test::packet(c.type, c.body, 0, static_cast<std::uint32_t>(fds.size())), fds));
        EXPECT_TRUE(feeder_->waitClosed());
        EXPECT_TRUE(providerSource_.waitDisconnected(feederID_));
        EXPECT_EQ(sinkStreamSource_.stops - stopsBefore, 1);
        const ConsumeResult result = consume(client_);
        EXPECT_EQ(result.sample, nullptr);
        EXPECT_TRUE(mentions(result.error, "gone")) << describe(result.error);
    }
    EXPECT_EQ(service_->statistics().clientsDropped, cases.size());
}

// A feeder's buffer that is not a picture of the sink stream's format never
// reaches the extension: its turn in the queue fails with what the stream
// takes, the buffer goes back to the feeder at once, and the feeder stays.
TEST_F(SinkTest, BufferNotOfTheStreamsFormatIsRefusedWithWhatTheStreamTakes) {
    connectFeeder();
    media::PixelBufferLayout small;
    ASSERT_EQ(media::PixelBufferLayout::make(media::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange,
                                             cmio_test::kWidth / 2, cmio_test::kHeight / 2, &small),
              platform::kNoErr);
    Descriptor d = buffer(31, true);
    d.layout = cmio_test::RawLayout::from(small);
    d.width = cmio_test::kWidth / 2;
    d.height = cmio_test::kHeight / 2;
    UniqueFD memfd = cmio_test::makeMemfd(small.dataSize, cmio_test::kGoodSeals);
    ASSERT_TRUE(feeder_->send(cmio_test::packet(MessageType::sinkEnqueue, enqueueBody(d), 0, 1),
                              {memfd.get()}));
    enqueue(buffer(32, true), 0x77);
    const auto release = feeder_->take(MessageType::releaseBuffer);
    ASSERT_TRUE(release) << "the refused buffer was not given back";
    wire::MessageReader r(*release);
    EXPECT_EQ(r.u64(), 31u);
    feeder_->sync();

    ConsumeResult result = consume(client_);
    EXPECT_EQ(result.sample, nullptr);
    EXPECT_TRUE(mentions(result.error, "the stream takes 64x48 '420v'")) << describe(result.error);
    EXPECT_TRUE(result.more);
    EXPECT_EQ(taken(), std::make_pair(std::uint64_t{31}, std::uint64_t{0}));
    result = consume(client_);
    ASSERT_NE(result.sample, nullptr) << describe(result.error);
    EXPECT_EQ(result.sequence, 1u) << "a refused buffer gets no sequence number";
    EXPECT_EQ(result.sample->imageBuffer()->planeAddress(0)[0], 0x77);
    EXPECT_EQ(service_->clientCount(), 1u);
    EXPECT_EQ(service_->statistics().clientsDropped, 0u);
}

}  // namespace
}  // namespace cmio_service_test
