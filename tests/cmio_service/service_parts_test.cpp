// The camera service's parts one at a time, each built from what the service
// hands it (the connections, the published streams, a closer that records
// what it is asked to end) over real socket pairs, with no service around.

#include <fcntl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/cmio/service/client_admission.h"
#include "platform/cmio/service/connection_closer.h"
#include "platform/cmio/service/connections.h"
#include "platform/cmio/service/feeder_notices.h"
#include "platform/cmio/service/frame_fan_out.h"
#include "platform/cmio/service/provider_service.h"
#include "platform/cmio/service/published_streams.h"
#include "platform/cmio/service/request_handler.h"
#include "platform/cmio/service/service_connection.h"
#include "platform/cmio/service/sink_intake.h"
#include "platform/cmio/wire/io_loop.h"
#include "platform/cmio/wire/messages.h"
#include "platform/dispatch/virtual_clock.h"
#include "tests/cmio_service/service_fixture.h"

namespace cmio_service_test {
namespace {

using cmio::Connections;
using cmio::ServiceConnection;

// Records the connections a part asks to end, and why.
class RecordingCloser final : public cmio::ConnectionCloser {
public:
    void disconnect(const std::shared_ptr<ServiceConnection>& connection, const char* reason,
                    OSStatus tell) override {
        closed.push_back(Closed{connection->clientID, reason, tell});
    }
    void drop(const std::shared_ptr<ServiceConnection>& connection, const char* reason) override {
        disconnect(connection, reason, platform::kNoErr);
    }
    struct Closed {
        std::uint64_t clientID;
        std::string reason;
        OSStatus tell;
    };
    std::vector<Closed> closed;
};

// A client as the parts see it: its connection in the map, and the other end
// of its socket, read by the test.
struct Client {
    std::shared_ptr<ServiceConnection> connection;
    UniqueFD peer;

    // What the part sent it so far, by type.
    std::vector<wire::Message> received() const {
        const wire::SeqpacketSocket socket(UniqueFD(::dup(peer.get())));
        std::vector<wire::Message> messages;
        for (;;) {
            wire::Message m;
            if (socket.receiveMessage(&m) != wire::IoResult::ok) {
                return messages;
            }
            messages.push_back(std::move(m));
        }
    }
};

class ServicePartsTest : public ServiceTest {
protected:
    void SetUp() override {
        // The provider's tree, without a service.
        ASSERT_NO_FATAL_FAILURE(buildProvider());
        streams_ = std::make_unique<cmio::PublishedStreams>(provider_);
    }

    // A client in the map that runs `stream`.
    Client addClient(std::uint32_t stream) {
        int fds[2] = {-1, -1};
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        std::lock_guard lock(connections_.mutex());
        auto connection = std::make_shared<ServiceConnection>(
            connections_.takeClientID(), UniqueFD(fds[0]), ::getpid(), ::getuid(),
            cmio::ProviderService::kMaxHoldsPerClient);
        connection->startedStreams.insert(stream);
        connections_.map()[connection->clientID] = connection;
        return Client{connection, UniqueFD(fds[1])};
    }

    static std::size_t countOf(const std::vector<wire::Message>& messages, wire::MessageType type) {
        return static_cast<std::size_t>(std::count_if(
            messages.begin(), messages.end(), [type](const auto& m) { return m.type == type; }));
    }

    Connections connections_;
    std::shared_ptr<RecordingCloser> closer_ = std::make_shared<RecordingCloser>();
    std::unique_ptr<cmio::PublishedStreams> streams_;
};

// A buffer's scheduled output goes to the feeder it came from, and only to
// it; when the service does not know where it came from (never delivered,
// or so old that its record gave way), to every client of the stream.
TEST_F(ServicePartsTest, FeederNoticesTellTheFeederTheBufferCameFrom) {
    cmio::FeederNotices notices(connections_, closer_);
    Client a = addClient(kSinkIndex);
    Client b = addClient(kSinkIndex);
    {
        std::lock_guard lock(connections_.mutex());
        notices.delivered(kSinkIndex, 5, a.connection->clientID);
        notices.delivered(kSinkIndex, 5, b.connection->clientID);  // b counts on its own
        for (std::uint64_t s = 100; s < 100 + cmio::FeederNotices::kMaxUnannounced; ++s) {
            notices.delivered(kSinkIndex, s, b.connection->clientID);
        }
    }
    // Sequence 5 of a gave way to the newer records; 100 is still known.
    struct Case {
        std::uint64_t sequence;
        std::size_t toA;
        std::size_t toB;
    };
    for (const Case c : {Case{5, 1, 1}, Case{100, 0, 1}, Case{7, 1, 1}}) {
        notices.scheduledOutputChanged(kSinkIndex, cmio::ExtensionScheduledOutput(c.sequence, 1));
        const auto toA = a.received();
        const auto toB = b.received();
        EXPECT_EQ(countOf(toA, wire::MessageType::scheduledOutput), c.toA) << c.sequence;
        EXPECT_EQ(countOf(toB, wire::MessageType::scheduledOutput), c.toB) << c.sequence;
        for (const auto& m : toB) {
            const auto output = wire::decode<wire::ScheduledOutput>(m);
            ASSERT_TRUE(output);
            EXPECT_EQ(output->sequenceNumber, c.sequence);
        }
    }
    EXPECT_TRUE(closer_->closed.empty());
}

// A client that reads nothing gets frames until it holds the most it may,
// then loses them (counted), and after too many in a row is ended with the
// status that says why; a client that keeps up is not touched.
TEST_F(ServicePartsTest, FrameFanOutDropsAClientThatStopsReading) {
    cmio::FeederNotices notices(connections_, closer_);
    wire::IoLoop loop("parts-test");
    cmio::SinkIntake intake(connections_, *streams_, notices, loop, closer_);
    cmio::FrameFanOut fanOut(connections_, intake, closer_);
    Client silent = addClient(kSourceIndex);
    Client reader = addClient(kSourceIndex);

    const std::size_t frames =
        cmio::ProviderService::kMaxHoldsPerClient + cmio::ProviderService::kMaxConsecutiveDrops + 1;
    for (std::size_t i = 0; i < frames; ++i) {
        ASSERT_TRUE(closer_->closed.empty()) << "ended after " << i << " frames";
        const media::CMSampleBufferRef frame = frames_.frame(static_cast<std::uint8_t>(i));
        ASSERT_NE(frame, nullptr);
        fanOut.send(kSourceIndex, frame, 0, i);
        // The reader gives every frame back at once.
        for (const auto& m : reader.received()) {
            ASSERT_EQ(m.type, wire::MessageType::frame);
            wire::MessageReader r(m);
            const auto header = wire::Frame::read(r);
            ASSERT_TRUE(header);
            const std::uint64_t id = r.u64();
            std::lock_guard lock(connections_.mutex());
            EXPECT_TRUE(reader.connection->exporter.release(id));
        }
    }
    ASSERT_EQ(closer_->closed.size(), 1u);
    EXPECT_EQ(closer_->closed[0].clientID, silent.connection->clientID);
    EXPECT_EQ(closer_->closed[0].tell, platform::status::kClientDropped);
    const Connections::Statistics statistics = connections_.statistics();
    EXPECT_EQ(statistics.framesDropped, cmio::ProviderService::kMaxConsecutiveDrops + 1);
    EXPECT_EQ(statistics.clientsDropped, 1u);
    EXPECT_EQ(countOf(silent.received(), wire::MessageType::frame),
              cmio::ProviderService::kMaxHoldsPerClient);
}

// The requests a client makes, answered by the handler alone: hello (the
// protocol version, the room for one more client, twice is a fault), the
// device tree, a stream that does not exist; anything before hello is a
// protocol error.
TEST_F(ServicePartsTest, RequestHandlerAnswersWhatAClientAsks) {
    cmio::FeederNotices notices(connections_, closer_);
    wire::IoLoop loop("parts-test");
    cmio::SinkIntake intake(connections_, *streams_, notices, loop, closer_);
    UniqueFD listener;
    ASSERT_EQ(wire::SeqpacketSocket::listen(dir_.file("admission.sock"), &listener),
              platform::kNoErr);
    std::unique_ptr<cmio::ClientAdmission> admission;
    loop.sync([&] {
        admission = std::make_unique<cmio::ClientAdmission>(connections_, std::move(listener),
                                                            [](wire::SocketServer::Greeted) {});
        admission->start(loop);
    });
    cmio::RequestHandler handler(connections_, *streams_, *admission, intake, notices, *closer_);

    // Sends `request` to the handler on the IO thread; its verdict, and the
    // one reply the client got (if any).
    auto ask = [&](Client& client, wire::MessageWriter request, bool* wellFormed) {
        request.message().requestID = 7;
        loop.sync([&] { *wellFormed = handler.handle(client.connection, request.message()); });
        std::vector<wire::Message> replies = client.received();
        EXPECT_LE(replies.size(), 1u);
        return replies.empty() ? std::optional<wire::Message>() : std::move(replies.front());
    };
    bool wellFormed = false;

    Client early = addClient(kSourceIndex);
    EXPECT_FALSE(ask(early, wire::encode(wire::GetDevices{}), &wellFormed));
    EXPECT_FALSE(wellFormed) << "a request before hello";

    Client old = addClient(kSourceIndex);
    old.connection->slot =
        wire::SocketServer::ClientSlot(std::make_shared<std::atomic<std::size_t>>(1));
    auto reply =
        ask(old, wire::encode(wire::Hello{wire::kProtocolVersion - 1, "old"}), &wellFormed);
    EXPECT_TRUE(wellFormed);
    ASSERT_TRUE(reply);
    auto refusal = wire::decode<wire::Refusal>(*reply);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->status, platform::status::kInvalidArgument);
    EXPECT_NE(refusal->reason.find("protocol version"), std::string::npos) << refusal->reason;
    EXPECT_EQ(old.connection->client, nullptr);

    Client crowded = addClient(kSourceIndex);  // no slot: the house is full
    reply = ask(crowded, wire::encode(wire::Hello{wire::kProtocolVersion, "crowded"}), &wellFormed);
    ASSERT_TRUE(reply);
    refusal = wire::decode<wire::Refusal>(*reply);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->status, platform::status::kTooManyClients);
    ASSERT_EQ(closer_->closed.size(), 1u);
    EXPECT_EQ(closer_->closed[0].clientID, crowded.connection->clientID);

    Client viewer = addClient(kSourceIndex);
    viewer.connection->slot =
        wire::SocketServer::ClientSlot(std::make_shared<std::atomic<std::size_t>>(1));
    reply = ask(viewer, wire::encode(wire::Hello{wire::kProtocolVersion, "viewer"}), &wellFormed);
    ASSERT_TRUE(reply);
    const auto accepted = wire::decode<wire::HelloAccepted>(*reply);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->clientID, viewer.connection->clientID);

    reply = ask(viewer, wire::encode(wire::GetDevices{}), &wellFormed);
    ASSERT_TRUE(reply);
    const auto devices = wire::decode<wire::DevicesAnswer>(*reply);
    ASSERT_TRUE(devices);
    ASSERT_EQ(devices->tree.devices.size(), 1u);
    ASSERT_EQ(devices->tree.devices[0].streams.size(), 2u);
    EXPECT_EQ(devices->tree.devices[0].streams[1].direction, wire::StreamDirection::sink);

    reply = ask(viewer, wire::encode(wire::StartStream{9}), &wellFormed);
    ASSERT_TRUE(reply);
    refusal = wire::decode<wire::Refusal>(*reply);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->status, platform::status::kUnknownObject);

    EXPECT_FALSE(
        ask(viewer, wire::encode(wire::Hello{wire::kProtocolVersion, "again"}), &wellFormed));
    EXPECT_FALSE(wellFormed) << "hello twice";
    loop.sync([&] { admission.reset(); });
}

// A feeder's buffers wait in the intake, at most the sink stream's capacity
// (one more is a protocol error), and the camera takes the oldest; a
// withdrawn one is not taken, and the feeder hears what was taken.
TEST_F(ServicePartsTest, SinkIntakeHoldsAFeedersQueueUpToItsCapacity) {
    cmio::FeederNotices notices(connections_, closer_);
    wire::IoLoop loop("parts-test");
    cmio::SinkIntake intake(connections_, *streams_, notices, loop, closer_);
    ASSERT_EQ(intake.capacity(kSinkIndex), static_cast<std::size_t>(kSinkQueueSize));
    Client feeder = addClient(kSinkIndex);
    feeder.connection->client = std::make_shared<const cmio::ExtensionClient>(
        feeder.connection->clientID, ::getpid(), ::getuid(), "feeder");
    feeder.connection->importer = std::make_unique<wire::BufferImporter>(
        cmio::ProviderService::kMaxRegisteredPerClient, [](std::uint64_t) {});
    intake.feederStarted(kSinkIndex, feeder.connection->clientID);

    // The feeder's exporter: what its client library would send.
    wire::BufferExporter exporter(8);
    std::vector<media::CMSampleBufferRef> sent;
    auto enqueue = [&](std::uint8_t mark) {
        sent.push_back(frames_.frame(mark));
        wire::MessageWriter w = wire::encode(wire::SinkEnqueue{kSinkIndex});
        exporter.write(w, sent.back());
        for (const int fd : w.borrowedFds()) {
            w.message().fds.emplace_back(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        }
        exporter.commit(sent.back());
        return intake.handleBufferMessage(feeder.connection, w.message());
    };
    auto consume = [&] {
        std::optional<std::uint8_t> mark;
        intake.consume(static_cast<int>(kSinkIndex), feeder.connection->client,
                       [&](media::CMSampleBufferRef sample, std::uint64_t, std::uint32_t, bool,
                           std::optional<foundation::Error>) {
                           if (sample) {
                               mark = sample->imageBuffer()->planeAddress(0)[0];
                           }
                       });
        return mark;
    };

    EXPECT_TRUE(enqueue(1));
    EXPECT_TRUE(enqueue(2));
    EXPECT_FALSE(enqueue(3)) << "one more than the queue holds";
    EXPECT_EQ(consume(), 1);

    // Withdrawn before the camera took it: the next one comes instead.
    EXPECT_TRUE(enqueue(4));
    const std::uint64_t withdrawnID = sent[1]->imageBuffer()->region()->id();
    EXPECT_TRUE(intake.handleBufferMessage(
        feeder.connection, wire::encode(wire::SinkWithdraw{kSinkIndex, withdrawnID}).message()));
    EXPECT_EQ(consume(), 4);
    EXPECT_EQ(consume(), std::nullopt);

    std::size_t consumed = 0;
    for (const auto& m : feeder.received()) {
        consumed += m.type == wire::MessageType::sinkConsumed ? 1 : 0;
    }
    EXPECT_EQ(consumed, 2u);
}

// A connection that says nothing hears "no hello in time" at the deadline,
// on the loop's clock (the virtual one here), and counts as dropped.
TEST_F(ServicePartsTest, ClientAdmissionSaysWhyASilentConnectionEnds) {
    platform::dispatch::VirtualClock clock;
    wire::IoLoop loop("parts-test");
    UniqueFD listener;
    const std::string path = dir_.file("admission.sock");
    ASSERT_EQ(wire::SeqpacketSocket::listen(path, &listener), platform::kNoErr);
    std::unique_ptr<cmio::ClientAdmission> admission;
    loop.sync([&] {
        admission = std::make_unique<cmio::ClientAdmission>(
            connections_, std::move(listener), [](wire::SocketServer::Greeted) {
                ADD_FAILURE() << "a silent connection was greeted";
            });
        admission->start(loop);
    });
    UniqueFD silent;
    ASSERT_EQ(wire::SeqpacketSocket::connect(path, &silent), platform::kNoErr);
    ASSERT_TRUE(eventually([&] { return admission->pendingCount() == 1; }));

    clock.advanceNanoseconds(
        std::chrono::duration_cast<std::chrono::nanoseconds>(cmio::ProviderService::kHelloDeadline)
            .count() -
        1);
    EXPECT_EQ(admission->pendingCount(), 1u);
    EXPECT_EQ(connections_.statistics().clientsDropped, 0u);
    clock.advanceNanoseconds(1);
    EXPECT_EQ(admission->pendingCount(), 0u);
    EXPECT_EQ(connections_.statistics().clientsDropped, 1u);

    const wire::SeqpacketSocket peer(std::move(silent));
    wire::Message goodbye;
    ASSERT_EQ(peer.receiveMessage(&goodbye), wire::IoResult::ok);
    const auto said = wire::decode<wire::Goodbye>(goodbye);
    ASSERT_TRUE(said);
    EXPECT_EQ(said->status, platform::status::kTimedOut);
    EXPECT_EQ(said->reason, "no hello in time");
    loop.sync([&] { admission.reset(); });
}

}  // namespace
}  // namespace cmio_service_test
