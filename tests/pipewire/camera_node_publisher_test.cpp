// CameraNodePublisher in this process against a private PipeWire session:
// frames from a thread of ours while GStreamer consumers come and go, the
// delegate's starts and stops in pairs, the publisher going while a
// consumer streams, and a slow consumer of our own that holds all buffers
// but one. Runs under ThreadSanitizer too.
#include "platform/pipewire/camera_node_publisher.h"

#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/media/host_clock.h"
#include "platform/media/pixel_buffer_pool.h"
#include "platform/media/sample_buffer.h"
#include "tests/pipewire/pipewire_session.h"
#include "tests/sink_process/child_process.h"

namespace {

using namespace std::chrono_literals;
using orvik::pipewiretest::PipeWireSession;
using orvik::sinktest::ChildProcess;
using platform::pipewire::CameraNodeDelegate;
using platform::pipewire::CameraNodeDescription;
using platform::pipewire::CameraNodePublisher;
using platform::pipewire::PipeWireLibrary;
namespace media = platform::media;

constexpr auto kDeadline = 20s;
constexpr std::int32_t kWidth = 640;
constexpr std::int32_t kHeight = 360;
constexpr const char* kNodeName = "orvik.publisher-test";

// libpipewire keeps some fds for the process once loaded; load it before the
// runner starts counting.
class LibraryWarmUp : public testing::Environment {
public:
    void SetUp() override { platform::pipewire::PipeWireLibrary::load(); }
};
[[maybe_unused]] testing::Environment* const warmUp =
    testing::AddGlobalTestEnvironment(new LibraryWarmUp);

// Counts the publisher's requests; checks that they alternate.
class RecordingDelegate final : public CameraNodeDelegate {
public:
    void cameraNodeStartedStreaming(std::size_t node) override { record(node, true); }
    void cameraNodeStoppedStreaming(std::size_t node) override { record(node, false); }

    bool waitFor(int starts, int stops) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kDeadline,
                                 [&] { return starts_ >= starts && stops_ >= stops; });
    }
    int starts() const {
        std::lock_guard lock(mutex_);
        return starts_;
    }
    int stops() const {
        std::lock_guard lock(mutex_);
        return stops_;
    }
    bool alternated() const {
        std::lock_guard lock(mutex_);
        return alternated_;
    }

private:
    void record(std::size_t node, bool start) {
        std::lock_guard lock(mutex_);
        if (node != 0 || start == streaming_) {
            alternated_ = false;
        }
        streaming_ = start;
        (start ? starts_ : stops_) += 1;
        changed_.notify_all();
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int starts_ = 0;
    int stops_ = 0;
    bool streaming_ = false;
    bool alternated_ = true;
};

media::CVPixelBufferPoolRef makePool() {
    media::PixelBufferAttributes attributes;
    attributes.width = kWidth;
    attributes.height = kHeight;
    attributes.pixelFormatType = media::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;
    media::CVPixelBufferPoolRef made;
    EXPECT_EQ(media::CVPixelBufferPoolCreate(nullptr, &attributes, &made), platform::kNoErr);
    return made;
}

CameraNodeDescription testDescription() {
    CameraNodeDescription description;
    description.nodeName = kNodeName;
    description.description = "Publisher test";
    description.nick = "Publisher test";
    description.width = kWidth;
    description.height = kHeight;
    description.frameRateNumerator = 30;
    return description;
}

// A 640x360 '420v' picture: luma x + y, chroma 7x + 3y (mod 256).
media::CMSampleBufferRef makeFrame(const media::CVPixelBufferPoolRef& pool) {
    media::CVPixelBufferRef picture;
    EXPECT_EQ(media::CVPixelBufferPoolCreatePixelBuffer(pool, &picture), platform::kNoErr);
    const auto& layout = picture->layout();
    for (std::int32_t y = 0; y < kHeight; ++y) {
        for (std::int32_t x = 0; x < kWidth; ++x) {
            picture->planeAddress(0)[y * layout.planes[0].bytesPerRow + x] =
                static_cast<std::uint8_t>(x + y);
        }
    }
    for (std::int32_t y = 0; y < kHeight / 2; ++y) {
        for (std::int32_t x = 0; x < kWidth; ++x) {
            picture->planeAddress(1)[y * layout.planes[1].bytesPerRow + x] =
                static_cast<std::uint8_t>(7 * x + 3 * y);
        }
    }
    media::CMVideoFormatDescriptionRef format;
    EXPECT_EQ(media::CMVideoFormatDescriptionCreate(
                  media::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, kWidth, kHeight, nullptr,
                  &format),
              platform::kNoErr);
    media::CMSampleTimingInfo timing;
    timing.presentationTimeStamp =
        media::CMTimeMake(static_cast<std::int64_t>(media::monotonicNanoseconds()), 1000000000);
    media::CMSampleBufferRef sample;
    EXPECT_EQ(media::CMSampleBufferCreateForImageBuffer(picture, true, nullptr, nullptr, format,
                                                        &timing, &sample),
              platform::kNoErr);
    return sample;
}

// Writes `index` into the first four luma bytes (little endian): the camera's
// own mode is copied as it is, so the consumer reads it back there.
media::CMSampleBufferRef stampIndex(media::CMSampleBufferRef sample, std::uint32_t index) {
    std::uint8_t* luma = sample->imageBuffer()->planeAddress(0);
    for (int i = 0; i < 4; ++i) {
        luma[i] = static_cast<std::uint8_t>(index >> (8 * i));
    }
    return sample;
}

bool isTheFrame(const std::string& bytes, std::size_t at) {
    for (std::int32_t y = 0; y < kHeight; ++y) {
        for (std::int32_t x = 0; x < kWidth; ++x) {
            if (static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(y * kWidth + x)]) !=
                static_cast<std::uint8_t>(x + y)) {
                return false;
            }
        }
    }
    const std::size_t chroma = at + static_cast<std::size_t>(kWidth * kHeight);
    for (std::int32_t y = 0; y < kHeight / 2; ++y) {
        for (std::int32_t x = 0; x < kWidth; ++x) {
            if (static_cast<std::uint8_t>(
                    bytes[chroma + static_cast<std::size_t>(y * kWidth + x)]) !=
                static_cast<std::uint8_t>(7 * x + 3 * y)) {
                return false;
            }
        }
    }
    return true;
}

std::unique_ptr<ChildProcess> startGst(int buffers, const std::string& output) {
    ChildProcess::Options options;
    options.argv = {PipeWireSession::program("gst-launch-1.0"), "-q", "pipewiresrc",
                    std::string("target-object=") + kNodeName};
    if (buffers > 0) {
        options.argv.push_back("num-buffers=" + std::to_string(buffers));
    }
    for (const char* part : {"!", "video/x-raw,format=NV12", "!"}) {
        options.argv.push_back(part);
    }
    if (output.empty()) {
        options.argv.push_back("fakesink");
    } else {
        options.argv.push_back("filesink");
        options.argv.push_back("location=" + output);
    }
    options.stderrToStdout = true;
    std::string error;
    auto gst = ChildProcess::spawn(options, &error);
    EXPECT_TRUE(gst) << error;
    return gst;
}

// A slow PipeWire consumer of the node in this process (a pw_stream on a
// loop of its own, in the camera's own mode): it records the index of
// every frame it gets and keeps all but one of the buffers agreed, each
// frame after that taking the place of the one before it, which goes back
// (the oldest ones it keeps, as a consumer keeping reference frames). So
// the node has one free buffer, last in its list behind the held ones. After stall() it keeps every
// buffer. (It gives buffers back only while it takes a frame, in the stream's process call:
// libpipewire's consumer stream recycles buffers handed back to it one per frame it gets, and drops
// a frame that comes in a buffer still waiting there, which a consumer handing back several buffers
// at once meets whatever the node does.)
//
// Thread rules: the methods are called from one thread of the test's; the
// stream's callbacks run on the consumer's own PipeWire threads.
class HoldingConsumer {
public:
    static std::unique_ptr<HoldingConsumer> connect(const PipeWireLibrary& pw) {
        std::unique_ptr<HoldingConsumer> consumer(new HoldingConsumer(pw));
        return consumer->start() ? std::move(consumer) : nullptr;
    }
    ~HoldingConsumer() {
        if (threadLoop_ != nullptr) {
            pw_.threadLoopStop(threadLoop_);
        }
        if (stream_ != nullptr) {
            spa_hook_remove(&listener_);
            pw_.streamDestroy(stream_);  // and the buffers still held
        }
        if (core_ != nullptr) {
            pw_.coreDisconnect(core_);
        }
        if (context_ != nullptr) {
            pw_.contextDestroy(context_);
        }
        if (threadLoop_ != nullptr) {
            pw_.threadLoopDestroy(threadLoop_);
        }
    }
    HoldingConsumer(const HoldingConsumer&) = delete;
    HoldingConsumer& operator=(const HoldingConsumer&) = delete;

    struct Seen {
        std::vector<std::uint32_t> indices;  // of the frames received, in order
        std::size_t held = 0;                // buffers kept
        std::size_t buffers = 0;             // agreed with the node
    };
    // Waits until what the consumer saw satisfies `done`.
    bool waitUntil(const std::function<bool(const Seen&)>& done) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kDeadline, [&] { return done(seen_); });
    }
    // Whether the frame with this index arrived (frames arrive in order: once
    // a later one has, it never will).
    bool waitForIndex(std::uint32_t index) {
        bool arrived = false;
        waitUntil([&](const Seen& seen) {
            arrived =
                std::find(seen.indices.begin(), seen.indices.end(), index) != seen.indices.end();
            return arrived || (!seen.indices.empty() && seen.indices.back() > index);
        });
        return arrived;
    }
    Seen seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    // From the next frame on, keeps every buffer.
    void stall() {
        std::lock_guard lock(mutex_);
        stalled_ = true;
    }

private:
    explicit HoldingConsumer(const PipeWireLibrary& pw) : pw_(pw) {}

    bool start() {
        threadLoop_ = pw_.threadLoopNew("holding-consumer", nullptr);
        if (threadLoop_ == nullptr) {
            return false;
        }
        context_ = pw_.contextNew(pw_.threadLoopGetLoop(threadLoop_), nullptr, 0);
        if (context_ == nullptr || pw_.threadLoopStart(threadLoop_) < 0) {
            return false;
        }
        pw_.threadLoopLock(threadLoop_);
        const bool connected = connectStream();
        pw_.threadLoopUnlock(threadLoop_);
        return connected;
    }

    bool connectStream() {
        core_ = pw_.contextConnect(context_, nullptr, 0);
        if (core_ == nullptr) {
            return false;
        }
        stream_ = pw_.streamNew(core_, "holding-consumer",
                                pw_.propertiesNew(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                                  "Capture", PW_KEY_MEDIA_ROLE, "Camera",
                                                  PW_KEY_TARGET_OBJECT, kNodeName, nullptr));
        if (stream_ == nullptr) {
            return false;
        }
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.add_buffer = [](void* data, pw_buffer*) {
                auto* self = static_cast<HoldingConsumer*>(data);
                {
                    std::lock_guard lock(self->mutex_);
                    self->seen_.buffers += 1;
                }
                self->changed_.notify_all();
            };
            e.process = [](void* data) { static_cast<HoldingConsumer*>(data)->process(); };
            return e;
        }();
        pw_.streamAddListener(stream_, &listener_, &events, this);
        std::uint8_t storage[256];
        spa_pod_builder b{};
        spa_pod_builder_init(&b, storage, sizeof storage);
        spa_rectangle size{kWidth, kHeight};
        spa_fraction rate{30, 1};
        const spa_pod* format = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
            SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
            SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
            SPA_POD_Id(SPA_VIDEO_FORMAT_NV12), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
            SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate)));
        return pw_.streamConnect(stream_, PW_DIRECTION_INPUT, PW_ID_ANY,
                                 static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT |
                                                              PW_STREAM_FLAG_MAP_BUFFERS |
                                                              PW_STREAM_FLAG_RT_PROCESS),
                                 &format, 1) >= 0;
    }

    // On the stream's data thread, for each frame: its index noted, its
    // buffer kept, the one before it handed back once all but one are.
    void process() {
        while (pw_buffer* buffer = pw_.streamDequeueBuffer(stream_)) {
            const spa_data& plane = buffer->buffer->datas[0];
            std::uint32_t index = 0;
            if (plane.data != nullptr && plane.chunk->size >= 4) {
                const auto* bytes = static_cast<const std::uint8_t*>(plane.data) +
                                    plane.chunk->offset % plane.maxsize;
                for (int i = 0; i < 4; ++i) {
                    index |= std::uint32_t{bytes[i]} << (8 * i);
                }
            }
            pw_buffer* back = nullptr;
            {
                std::lock_guard lock(mutex_);
                seen_.indices.push_back(index);
                held_.push_back(buffer);
                if (!stalled_ && held_.size() + 1 > seen_.buffers) {
                    back = held_[held_.size() - 2];
                    held_.erase(held_.end() - 2);
                }
                seen_.held = held_.size();
            }
            if (back != nullptr) {
                pw_.streamQueueBuffer(stream_, back);
            }
            changed_.notify_all();
        }
    }

    const PipeWireLibrary& pw_;
    pw_thread_loop* threadLoop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;
    spa_hook listener_{};

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Seen seen_;
    std::vector<pw_buffer*> held_;
    bool stalled_ = false;
};

// A private PipeWire session with the publisher's one node listed in it.
class CameraNodePublisherTest : public testing::Test {
protected:
    void SetUp() override {
        std::string error;
        session = PipeWireSession::create(&error);
        ASSERT_TRUE(session) << error;
        ASSERT_TRUE(session->start(&error)) << error;
        publisher = CameraNodePublisher::create({testDescription()}, delegate);
        ASSERT_TRUE(publisher);
        publisher->start();
        ASSERT_TRUE(PipeWireSession::waitForNode(kNodeName, true));
    }

    std::unique_ptr<PipeWireSession> session;
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::unique_ptr<CameraNodePublisher> publisher;
};

TEST_F(CameraNodePublisherTest, FramesFromAnyThreadWhileConsumersComeAndGo) {
    // The camera's side: a frame every few milliseconds, whoever streams.
    const media::CVPixelBufferPoolRef pool = makePool();
    std::atomic<bool> pumping{true};
    std::thread pump([&] {
        while (pumping) {
            publisher->sendFrame(0, makeFrame(pool));
            publisher->sendFrame(7, makeFrame(pool));  // no such node: ignored
            std::this_thread::sleep_for(5ms);
        }
    });

    for (int round = 1; round <= 2; ++round) {
        const std::string frames = session->file("frames.nv12");
        auto gst = startGst(4, frames);
        ASSERT_TRUE(gst);
        const std::string output = gst->readRest(kDeadline);
        const auto status = gst->waitForExit(kDeadline);
        ASSERT_TRUE(status && orvik::sinktest::exitCodeOf(*status) == 0) << output;
        const std::string bytes = PipeWireSession::readFile(frames);
        const std::size_t frameSize = static_cast<std::size_t>(kWidth * kHeight * 3 / 2);
        ASSERT_EQ(bytes.size(), 4 * frameSize);
        for (std::size_t at = 0; at < bytes.size(); at += frameSize) {
            EXPECT_TRUE(isTheFrame(bytes, at))
                << "frame " << at / frameSize << " of round " << round;
        }
        EXPECT_TRUE(delegate->waitFor(round, round)) << "round " << round;
    }

    // A consumer streams when the publisher goes: its start gets its stop.
    auto gst = startGst(0, std::string());
    ASSERT_TRUE(gst);
    ASSERT_TRUE(delegate->waitFor(3, 2));
    pumping = false;
    pump.join();
    publisher.reset();
    EXPECT_EQ(delegate->starts(), 3);
    EXPECT_EQ(delegate->stops(), 3);
    EXPECT_TRUE(delegate->alternated());
    EXPECT_TRUE(PipeWireSession::waitForNode(kNodeName, false));
    gst.reset();
}

// A consumer that holds all buffers but one (as one with a long look-ahead
// does), then all. The node's rules: a frame goes into any free buffer,
// however many held ones come before it; a consumer holding two frames or
// more that handed none back since the last one gets no new frame until it
// hands one back, so frames do not pile up in its queue and grow old there,
// unless three frames in a row were held back (a consumer that hands
// nothing back until it has more is not left stuck); every frame is sent,
// or counted as skipped or as replaced by a newer one, and arrives in order.
TEST_F(CameraNodePublisherTest, SlowConsumerGetsFreshFramesAndEveryLossIsCounted) {
    const PipeWireLibrary* pw = PipeWireLibrary::load();
    ASSERT_NE(pw, nullptr);
    auto consumer = HoldingConsumer::connect(*pw);
    ASSERT_TRUE(consumer);
    ASSERT_TRUE(delegate->waitFor(1, 0)) << "the consumer never streamed";
    ASSERT_TRUE(consumer->waitUntil([](const auto& seen) { return seen.buffers >= 4; }));
    const std::size_t buffers = consumer->seen().buffers;

    const media::CVPixelBufferPoolRef pool = makePool();
    std::uint32_t sent = 0;
    // Feeds one frame and waits until the node has sent it (and it arrived)
    // or counted it lost; true when it was sent.
    const auto feed = [&] {
        const std::uint64_t sentBefore = publisher->statistics(0).framesSent;
        publisher->sendFrame(0, stampIndex(makeFrame(pool), ++sent));
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        for (;;) {
            const auto f = publisher->statistics(0);
            if (f.framesSent + f.framesSkipped + f.framesSuperseded >= sent) {
                if (f.framesSent == sentBefore) {
                    return false;
                }
                EXPECT_TRUE(consumer->waitForIndex(sent)) << "frame " << sent << " never arrived";
                return true;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "frame " << sent << " neither sent nor counted";
                return false;
            }
            std::this_thread::sleep_for(2ms);
        }
    };

    // Filling up: the first two frames go; from then on it hands nothing
    // back until it holds all but one, so frames are held back, at most
    // three in a row.
    std::vector<std::uint32_t> heldBack;
    for (std::size_t i = 0; i < 8 * buffers && consumer->seen().indices.size() < buffers; ++i) {
        if (!feed()) {
            heldBack.push_back(sent);
        }
    }
    ASSERT_EQ(consumer->seen().held, buffers - 1) << "the consumer was left short of frames";
    EXPECT_FALSE(heldBack.empty()) << "frames piled up with a consumer handing nothing back";
    std::vector<std::uint32_t> received = consumer->seen().indices;
    for (std::size_t i = 1; i < received.size(); ++i) {
        EXPECT_LE(received[i] - received[i - 1], 4U) << "more than three frames held back in a row";
    }
    EXPECT_EQ(received.front(), 1U);
    EXPECT_EQ(received[1], 2U);

    // Full: it hands one back for each frame it gets, so each frame fed
    // alone goes, into the one free buffer among the held ones.
    for (int i = 0; i < 8; ++i) {
        EXPECT_TRUE(feed()) << "frame " << sent << " did not go although a buffer was free";
    }
    EXPECT_EQ(consumer->seen().held, buffers - 1);

    // Every buffer held: frames are skipped and counted, none written.
    consumer->stall();
    EXPECT_TRUE(feed()) << "frame " << sent << ": the last free buffer was not used";
    const auto before = publisher->statistics(0);
    for (int i = 0; i < 6; ++i) {
        EXPECT_FALSE(feed()) << "frame " << sent << " written with every buffer held";
    }
    const auto after = publisher->statistics(0);
    EXPECT_EQ(after.framesSent, before.framesSent);
    EXPECT_EQ(after.framesSkipped, before.framesSkipped + 6);

    received = consumer->seen().indices;
    EXPECT_TRUE(std::is_sorted(received.begin(), received.end()) &&
                std::adjacent_find(received.begin(), received.end()) == received.end());
    EXPECT_EQ(after.framesOffered, sent);
    EXPECT_EQ(after.framesSent, received.size()) << "frames written never reached the consumer";
    EXPECT_EQ(after.framesSkipped + after.framesSuperseded, sent - received.size())
        << "frames lost and not counted";
    consumer.reset();
    EXPECT_TRUE(delegate->waitFor(1, 1));
}

}  // namespace
