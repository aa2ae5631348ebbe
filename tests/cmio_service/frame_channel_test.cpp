// The frame channel: what a client sends there (frame releases, a feeder's
// queue) is read where it is needed, at a consume and at a frame sent, so a
// forwarded frame costs the service's IO thread nothing; while no stream runs,
// or when the client says the channel is full, the IO thread reads it itself.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/virtual_clock.h"
#include "tests/cmio_service/service_fixture.h"

namespace cmio_service_test {
namespace {

using cmio_test::Descriptor;
using wire::MessageType;

// Voluntary context switches (wake-ups) of this process's thread with that
// name so far; nullopt when there is no such thread.
std::optional<long> wakeUpsOfThread(const std::string& name) {
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) {
        return std::nullopt;
    }
    std::optional<long> found;
    while (dirent* entry = ::readdir(tasks)) {
        const std::string task = std::string("/proc/self/task/") + entry->d_name;
        std::ifstream comm(task + "/comm");
        std::string threadName;
        if (!std::getline(comm, threadName) || threadName != name) {
            continue;
        }
        std::ifstream status(task + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
                found = std::stol(line.substr(line.find(':') + 1));
            }
        }
    }
    ::closedir(tasks);
    return found;
}

class FrameChannelTest : public ServiceTest {
protected:
    // A feeder running the sink stream and a viewer running the source
    // stream, both with frame channels.
    void connectBoth() {
        feeder_ = std::make_unique<Peer>(path());
        const std::uint64_t feederID = feeder_->helloWithFrameChannel();
        ASSERT_NE(feederID, 0u);
        ASSERT_EQ(feeder_->request(MessageType::startStream, Bytes().u32(kSinkIndex).v),
                  platform::kNoErr);
        client_ = providerSource_.client(feederID);
        ASSERT_NE(client_, nullptr);
        viewer_ = std::make_unique<Peer>(path());
        ASSERT_NE(viewer_->helloWithFrameChannel(), 0u);
        ASSERT_EQ(viewer_->request(MessageType::startStream, Bytes().u32(kSourceIndex).v),
                  platform::kNoErr);
    }

    // The feeder enqueues buffer `id` on its channel (with its memfd the
    // first time), as the client library does.
    void enqueue(std::uint64_t id, bool isNew) {
        Descriptor d;
        d.id = id;
        d.isNew = isNew ? 1 : 0;
        std::vector<int> fds;
        UniqueFD memfd;
        if (isNew) {
            memfd = cmio_test::makeMemfd(cmio_test::defaultLayout().dataSize, cmio_test::kGoodSeals,
                                         static_cast<std::uint8_t>(id));
            fds.push_back(memfd.get());
        }
        ASSERT_TRUE(feeder_->sendOnChannel(MessageType::sinkEnqueue,
                                           Bytes().u32(kSinkIndex).raw(d.bytes()).v, fds));
    }

    // One consume request, answered on this thread.
    media::CMSampleBufferRef consume() {
        media::CMSampleBufferRef taken;
        sink_->consumeSampleBufferFromClient(
            client_,
            [&taken](media::CMSampleBufferRef sample, std::uint64_t, cmio::StreamDiscontinuityFlags,
                     bool, std::optional<foundation::Error>) { taken = std::move(sample); });
        return taken;
    }

    // A frame of the feeder's buffer `id` travels to the viewer, which keeps it.
    media::CMSampleBufferRef forwardToViewer(std::uint64_t id, bool isNew) {
        enqueue(id, isNew);
        media::CMSampleBufferRef sample = consume();
        EXPECT_NE(sample, nullptr) << "the enqueue on the channel was not read at the consume";
        if (!sample) {
            return nullptr;
        }
        source_->sendSampleBuffer(sample, 0, 0);
        sample.reset();
        media::CMSampleBufferRef frame = viewer_->frame();
        EXPECT_NE(frame, nullptr);
        if (frame) {
            EXPECT_EQ(frame->imageBuffer()->planeAddress(0)[0], static_cast<std::uint8_t>(id));
        }
        return frame;
    }

    // The feeder hears that the camera let go of its buffer `id`.
    bool feederGetsBack(std::uint64_t id) {
        const auto m = feeder_->take(MessageType::releaseBuffer);
        if (!m) {
            return false;
        }
        wire::MessageReader r(*m);
        return r.u64() == id && r.atEnd();
    }

    std::unique_ptr<Peer> feeder_;
    std::unique_ptr<Peer> viewer_;
    cmio::ExtensionClientRef client_;
};

TEST_F(FrameChannelTest, ForwardedFramesAndTheirReleasesWakeNoIoThread) {
    connectBoth();
    // The first frame registers the buffer; then steady state.
    ASSERT_NE(forwardToViewer(1, true), nullptr);
    const auto before = wakeUpsOfThread("cmio-service");
    ASSERT_TRUE(before.has_value()) << "no IO thread named cmio-service";
    constexpr int kFrames = 30;
    for (int i = 0; i < kFrames; ++i) {
        // The viewer's release of the previous frame goes on its channel and
        // is read when this frame is sent: it never runs out of room.
        ASSERT_NE(forwardToViewer(1, false), nullptr) << "frame " << i;
    }
    const auto after = wakeUpsOfThread("cmio-service");
    ASSERT_TRUE(after.has_value());
    // Two messages a frame went to the service (an enqueue and a release);
    // had they come on the connection, the IO thread would have woken for
    // each of them (60 times).
    EXPECT_LT(*after - *before, 10) << "the IO thread woke for frame traffic";
    EXPECT_EQ(service_->statistics().framesSent, static_cast<std::uint64_t>(kFrames + 1));
    EXPECT_EQ(service_->statistics().framesDropped, 0u);
}

// When nothing will send a frame or poll the sink, what waits on a channel is
// still read: the feeder gets its buffer back once the viewer lets go.
TEST_F(FrameChannelTest, ReleasesAreReadWhenNothingElseWould) {
    struct Case {
        const char* name;
        std::function<void()> afterRelease;
    };
    const Case cases[] = {
        {"every stream stopped",
         [this] {
             EXPECT_EQ(viewer_->request(MessageType::stopStream, Bytes().u32(kSourceIndex).v),
                       platform::kNoErr);
             EXPECT_EQ(feeder_->request(MessageType::stopStream, Bytes().u32(kSinkIndex).v),
                       platform::kNoErr);
         }},
        {"the client asks for a read",
         [this] {
             EXPECT_TRUE(viewer_->send(cmio_test::packet(MessageType::readFrameChannel, {})));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        connectBoth();
        media::CMSampleBufferRef frame = forwardToViewer(5, true);
        ASSERT_NE(frame, nullptr);
        frame.reset();  // the release goes on the viewer's channel
        c.afterRelease();
        EXPECT_TRUE(feederGetsBack(5)) << "the release waited on the channel for good";
        feeder_.reset();
        viewer_.reset();
    }
}

// While the camera polls the sink from its queue, a buffer that comes back to
// the feeder waits for the next frame's notices and goes with them (one
// wake-up of the feeder per frame); without a next frame it goes at a poll
// once it has waited too long, and at once when the feeder stops the stream.
TEST_F(FrameChannelTest, ReturnsGoWithTheNextFramesNoticesButWaitNotLong) {
    platform::dispatch::VirtualClock clock;
    connectBoth();
    const auto queue =
        platform::dispatch::Queue::create("test.frames", platform::dispatch::QoS::userInteractive);
    // One poll as the camera makes it: a frame it takes goes to the viewer
    // and is announced, in a work item of its own. Whether one was taken.
    const auto poll = [&] {
        bool forwarded = false;
        queue->sync([&] {
            sink_->consumeSampleBufferFromClient(
                client_,
                [&](media::CMSampleBufferRef sample, std::uint64_t sequence,
                    cmio::StreamDiscontinuityFlags, bool, std::optional<foundation::Error>) {
                    queue->async([&, sample = std::move(sample), sequence] {
                        if (sample) {
                            source_->sendSampleBuffer(sample, 0, 0);
                            sink_->notifyScheduledOutputChanged(
                                cmio::ExtensionScheduledOutput(sequence, 1));
                            forwarded = true;
                        }
                    });
                });
        });
        queue->sync([] {});
        return forwarded;
    };
    const auto feederHasMail = [&] {
        pollfd readable{feeder_->fd(), POLLIN, 0};
        return ::poll(&readable, 1, 0) > 0;
    };
    const auto nextType = [&] {
        const auto m = feeder_->next(std::chrono::milliseconds(0));
        return m ? static_cast<int>(m->type) : -1;
    };
    constexpr int kRelease = static_cast<int>(MessageType::releaseBuffer);
    constexpr int kTaken = static_cast<int>(MessageType::sinkConsumed);
    constexpr int kOut = static_cast<int>(MessageType::scheduledOutput);
    // The viewer lets go of the frame it got; the next poll reads that.
    const auto viewerLetsGo = [&] {
        media::CMSampleBufferRef frame = viewer_->frame();
        ASSERT_NE(frame, nullptr);
        frame.reset();
        EXPECT_FALSE(poll());
    };

    enqueue(1, true);
    ASSERT_TRUE(poll());
    EXPECT_EQ(nextType(), kTaken);
    EXPECT_EQ(nextType(), kOut);
    viewerLetsGo();
    EXPECT_FALSE(feederHasMail()) << "buffer 1 went back alone, not with the next frame";
    enqueue(2, true);
    ASSERT_TRUE(poll());
    EXPECT_EQ(nextType(), kRelease) << "buffer 1";
    EXPECT_EQ(nextType(), kTaken);
    EXPECT_EQ(nextType(), kOut);

    // No next frame: it goes at the first poll after the wait.
    viewerLetsGo();
    EXPECT_FALSE(feederHasMail());
    clock.advance(0.010);
    EXPECT_FALSE(poll());
    EXPECT_FALSE(feederHasMail()) << "buffer 2 did not wait at all";
    clock.advance(0.020);
    EXPECT_FALSE(poll());
    EXPECT_EQ(nextType(), kRelease) << "buffer 2 waited for good";

    // The feeder stops: what waits goes at once.
    enqueue(1, false);
    ASSERT_TRUE(poll());
    viewerLetsGo();
    ASSERT_EQ(feeder_->request(MessageType::stopStream, Bytes().u32(kSinkIndex).v),
              platform::kNoErr);
    EXPECT_TRUE(feederGetsBack(1)) << "buffer 1 waited after the stop";
    EXPECT_EQ(service_->statistics().clientsDropped, 0u);
}

TEST_F(FrameChannelTest, HelloWithSomethingElseThanAFrameChannelIsRefused) {
    struct Case {
        const char* name;
        std::function<UniqueFD()> make;
    };
    auto pairOf = [](int type) {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds), 0);
        ::close(fds[1]);
        return UniqueFD(fds[0]);
    };
    const Case cases[] = {
        {"a pipe",
         [] {
             int fds[2];
             EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
             ::close(fds[1]);
             return UniqueFD(fds[0]);
         }},
        {"a stream socket", [&] { return pairOf(SOCK_STREAM); }},
        {"a datagram socket", [&] { return pairOf(SOCK_DGRAM); }},
        {"a listening socket",
         [this] {
             UniqueFD listener;
             EXPECT_EQ(wire::SeqpacketSocket::listen(dir_.file("other.sock"), &listener),
                       platform::kNoErr);
             return listener;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer(path());
        UniqueFD fd = c.make();
        ASSERT_TRUE(fd.isValid());
        EXPECT_EQ(peer.helloWith(fd.get()), 0u);
        EXPECT_TRUE(peer.waitClosed());
        ::unlink(dir_.file("other.sock").c_str());
    }
    // The service goes on serving.
    auto viewer = std::make_unique<Peer>(path());
    ASSERT_NE(viewer->helloWithFrameChannel(), 0u);
    ASSERT_EQ(viewer->request(MessageType::startStream, Bytes().u32(kSourceIndex).v),
              platform::kNoErr);
    expectServes(*viewer, 42);
}

}  // namespace
}  // namespace cmio_service_test
