// The sink path across real processes: frames a feeder enqueues reach capture
// clients unchanged and retimed, the placeholder stays away while frames come
// and returns once they stop, a full sink queue makes feeders skip, and
// orvik-feed refuses input it cannot use without disturbing the camera.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <thread>

#include "platform/media/host_clock.h"
#include "platform/media/pixel_buffer_pool.h"
#include "platform/media/sample_buffer.h"
#include "platform/media/status.h"
#include "shared/orvik_config.h"
#include "tests/sink_process/capture_client.h"
#include "tests/sink_process/child_process.h"
#include "tests/sink_process/client_library_warm_up.h"
#include "tests/sink_process/extension_process.h"
#include "tests/sink_process/extension_test.h"
#include "tests/sink_process/feed_counts.h"
#include "tests/sink_process/frame_pattern.h"
#include "tests/sink_process/sink_feeder.h"

namespace cmio = platform::cmio;
namespace media = platform::media;
using namespace std::chrono_literals;
using orvik::sinktest::CaptureClient;
using orvik::sinktest::ChildProcess;
using orvik::sinktest::ExtensionProcess;
using orvik::sinktest::FramePattern;
using orvik::sinktest::ReceivedFrame;
using orvik::sinktest::SinkFeeder;
using Kind = FramePattern::Kind;

namespace {

constexpr std::uint64_t kSecond = 1'000'000'000;
constexpr std::uint64_t kPlaceholderHold = kSecond / 2;
// Events between processes get this long before a test gives up on them.
// Generous: ASan processes on a loaded 2-core machine can take seconds.
constexpr auto kDeadline = 30s;

[[maybe_unused]] testing::Environment* const warmUp =
    testing::AddGlobalTestEnvironment(new orvik::sinktest::ClientLibraryWarmUp);

media::CMTime feederTime(std::uint32_t index) {
    return media::CMTimeMake(index, 30);
}

// Feeds FramePattern frames from the test process as fast as the camera takes
// them: each enqueue waits for the camera's notice that the previous frame
// went out, so the sink queue never overflows.
class FeedingThread {
public:
    FeedingThread(SinkFeeder& feeder, std::uint32_t firstIndex)
        : feeder_(feeder), next_(firstIndex), thread_([this] { run(); }) {}
    ~FeedingThread() { stop(); }

    void stop() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    const std::string& failure() const { return failure_; }  // after stop()

private:
    void run() {
        while (!stop_) {
            const std::uint64_t sequence = feeder_.lastNotice() + 1;
            const platform::OSStatus status = feeder_.enqueue(next_, feederTime(next_));
            if (status != platform::kNoErr) {
                failure_ = std::string("enqueue: ") + platform::statusText(status);
                return;
            }
            next_ += 1;
            if (!feeder_.waitForNotice(sequence, kDeadline)) {
                failure_ = "the camera did not take frame " + std::to_string(sequence);
                return;
            }
        }
    }

    SinkFeeder& feeder_;
    std::uint32_t next_;
    std::atomic<bool> stop_{false};
    std::string failure_;
    std::thread thread_;
};

std::vector<ReceivedFrame> fedFrames(const CaptureClient::Frames& frames, std::size_t from = 0) {
    std::vector<ReceivedFrame> fed;
    for (std::size_t i = from; i < frames.size(); ++i) {
        if (frames[i].picture.kind == Kind::fed) {
            fed.push_back(frames[i]);
        }
    }
    return fed;
}

class SinkProcessTest : public orvik::sinktest::ExtensionTest {
protected:
    SinkProcessTest() : ExtensionTest(kDeadline) {}

    void TearDown() override {
        feeder.reset();
        capture.reset();
        ExtensionTest::TearDown();
    }

    void openCapture() {
        std::string error;
        capture = CaptureClient::open(extension->streams(), &error);
        ASSERT_TRUE(capture) << error;
        ASSERT_EQ(capture->start(), platform::kNoErr);
        // The camera serves once its placeholder arrives.
        ASSERT_TRUE(waitForKind(Kind::placeholder, 0)) << "no placeholder from the camera";
    }

    void openFeeder() {
        std::string error;
        feeder = SinkFeeder::open(extension->streams(), &error);
        ASSERT_TRUE(feeder) << error;
    }

    // True once a frame of `kind` arrived at position `from` or later.
    bool waitForKind(Kind kind, std::size_t from, std::chrono::milliseconds timeout = kDeadline) {
        return capture->waitUntil(
            [&](const CaptureClient::Frames& f) {
                return orvik::sinktest::findKind(f, kind, from) < f.size();
            },
            timeout);
    }
    bool waitForFed(std::size_t count, std::size_t from = 0) {
        return capture->waitUntil(
            [&](const CaptureClient::Frames& f) { return fedFrames(f, from).size() >= count; },
            kDeadline);
    }

    std::unique_ptr<CaptureClient> capture;
    std::unique_ptr<SinkFeeder> feeder;
};

const std::string kDeviceUID(OrvikConfig::deviceIDText);

// ---- what arrives ----

TEST_F(SinkProcessTest, FedFramesArriveWithEveryByteAndTheCameraClock) {
    ASSERT_NO_FATAL_FAILURE(openCapture());
    ASSERT_NO_FATAL_FAILURE(openFeeder());
    ASSERT_EQ(feeder->start(), platform::kNoErr);

    constexpr std::uint32_t kFrames = 24;
    std::vector<std::uint64_t> enqueuedAt;
    for (std::uint32_t k = 0; k < kFrames; ++k) {
        const std::uint64_t sequence = feeder->lastNotice() + 1;
        enqueuedAt.push_back(media::monotonicNanoseconds());
        ASSERT_EQ(feeder->enqueue(k, feederTime(k)), platform::kNoErr) << "frame " << k;
        ASSERT_TRUE(feeder->waitForNotice(sequence, kDeadline)) << "frame " << k << " not taken";
    }
    ASSERT_TRUE(waitForFed(kFrames))
        << "fed frames received: " << fedFrames(capture->frames()).size();

    const CaptureClient::Frames frames = capture->frames();
    // A fed frame keeps the placeholder off for half a second; only a
    // feeder slower than that (a loaded machine) sees it come back.
    std::uint64_t lastFed = 0;
    for (const ReceivedFrame& f : frames) {
        if (f.picture.kind == Kind::fed) {
            lastFed = f.presentationTime;
        } else if (f.picture.kind == Kind::placeholder && lastFed != 0) {
            EXPECT_GE(f.presentationTime - lastFed, 450'000'000u)
                << "a placeholder came " << (f.presentationTime - lastFed) / 1000
                << " us after a fed frame";
        }
    }
    const std::vector<ReceivedFrame> fed = fedFrames(frames);
    ASSERT_EQ(fed.size(), kFrames);
    for (std::uint32_t k = 0; k < kFrames; ++k) {
        SCOPED_TRACE("frame " + std::to_string(k));
        const ReceivedFrame& f = fed[k];
        EXPECT_EQ(f.picture.index, k);
        EXPECT_TRUE(f.picture.pixelsMatch);
        // Retimed to the camera's host clock when it went out: after the
        // feeder enqueued it, before it arrived, never the feeder's own time.
        EXPECT_NE(f.presentationTime, media::hostTimeNanoseconds(feederTime(k)));
        EXPECT_GT(f.presentationTime, enqueuedAt[k]);
        EXPECT_LE(f.presentationTime, f.arrival);
        if (k > 0) {
            EXPECT_GT(f.presentationTime, fed[k - 1].presentationTime);
        }
    }
}

TEST_F(SinkProcessTest, FramesFromOrvikFeedArriveWithEveryByte) {
    ASSERT_NO_FATAL_FAILURE(openCapture());
    constexpr std::uint32_t kFirst = 100;
    constexpr std::uint32_t kFrames = 12;
    const std::string input = extension->file("frames.y4m");
    ASSERT_TRUE(FramePattern::writeY4mFile(input, kFirst, kFrames));

    // By name here; by unique identifier in the other orvik-feed tests.
    auto feed = startFeed(
        {"--device", std::string(OrvikConfig::deviceName), "--input", input, "--fps", "30"});
    ASSERT_TRUE(feed);
    const auto status = feed->waitForExit(kDeadline);
    const std::string output = feed->readRest(1s);
    ASSERT_TRUE(status) << output;
    ASSERT_EQ(orvik::sinktest::exitCodeOf(*status), 0) << output;
    const auto counts = orvik::sinktest::parseFeedCounts(output);
    ASSERT_TRUE(counts) << output;
    EXPECT_EQ(counts->pushed + counts->skipped, kFrames) << output;
    ASSERT_GE(counts->pushed, 1u) << output;

    // The last frame pushed may still have been in the queue when orvik-feed
    // stopped its stream.
    ASSERT_TRUE(waitForFed(counts->pushed - 1));
    const std::vector<ReceivedFrame> fed = fedFrames(capture->frames());
    EXPECT_LE(fed.size(), counts->pushed);
    for (std::size_t i = 0; i < fed.size(); ++i) {
        SCOPED_TRACE("received fed frame " + std::to_string(i));
        EXPECT_TRUE(fed[i].picture.pixelsMatch) << "index " << fed[i].picture.index;
        EXPECT_GE(fed[i].picture.index, kFirst);
        EXPECT_LT(fed[i].picture.index, kFirst + kFrames);
        if (i > 0) {
            EXPECT_GT(fed[i].picture.index, fed[i - 1].picture.index);
        }
    }
}

TEST_F(SinkProcessTest, CaptureClientStartingWhileFramesArriveSeesNoPlaceholder) {
    ASSERT_NO_FATAL_FAILURE(openFeeder());
    ASSERT_EQ(feeder->start(), platform::kNoErr);
    FeedingThread feeding(*feeder, 0);
    // Frames flow (the camera reports them sent) before the client starts.
    ASSERT_TRUE(feeder->waitForNotice(10, kDeadline)) << "the camera did not take 10 frames";

    std::string error;
    capture = CaptureClient::open(extension->streams(), &error);
    ASSERT_TRUE(capture) << error;
    ASSERT_EQ(capture->start(), platform::kNoErr);
    const bool enough = capture->waitUntil(
        [](const CaptureClient::Frames& f) { return f.size() >= 40; }, kDeadline);
    const CaptureClient::Frames frames = capture->frames();
    feeding.stop();
    ASSERT_TRUE(feeding.failure().empty()) << feeding.failure();
    ASSERT_TRUE(enough) << "frames received: " << frames.size();

    EXPECT_EQ(orvik::sinktest::countKind(frames, Kind::placeholder), 0u);
    EXPECT_EQ(orvik::sinktest::countKind(frames, Kind::fed), frames.size());
    for (const ReceivedFrame& f : frames) {
        EXPECT_TRUE(f.picture.pixelsMatch) << "index " << f.picture.index;
    }
}

// ---- the placeholder after the feeder ends ----

enum class FeederEnd { pausesEnqueueing, stopsItsStream, orvikFeedTerminated, orvikFeedKilled };

struct FeederEndCase {
    const char* name;
    FeederEnd end;
};

void PrintTo(const FeederEndCase& c, std::ostream* out) {
    *out << c.name;
}

class PlaceholderReturnTest : public SinkProcessTest,
                              public testing::WithParamInterface<FeederEndCase> {};

TEST_P(PlaceholderReturnTest, PlaceholderReturnsAndTheCameraTakesANewFeeder) {
    const FeederEnd end = GetParam().end;
    const bool inProcess = end == FeederEnd::pausesEnqueueing || end == FeederEnd::stopsItsStream;
    ASSERT_NO_FATAL_FAILURE(openCapture());

    std::unique_ptr<FeedingThread> feeding;
    std::unique_ptr<ChildProcess> feed;
    if (inProcess) {
        ASSERT_NO_FATAL_FAILURE(openFeeder());
        ASSERT_EQ(feeder->start(), platform::kNoErr);
        feeding = std::make_unique<FeedingThread>(*feeder, 0);
    } else {
        const std::string input = extension->file("loop.y4m");
        ASSERT_TRUE(FramePattern::writeY4mFile(input, 0, 4));
        feed = startFeed({"--device", kDeviceUID, "--input", input, "--loop", "--fps", "30"});
        ASSERT_TRUE(feed);
    }
    const std::size_t before = capture->count();
    ASSERT_TRUE(waitForFed(10, before)) << "the feeder's frames did not arrive";

    switch (end) {
        case FeederEnd::pausesEnqueueing:
            feeding->stop();
            break;
        case FeederEnd::stopsItsStream:
            feeding->stop();
            ASSERT_EQ(feeder->stop(), platform::kNoErr);
            break;
        case FeederEnd::orvikFeedTerminated: {
            feed->signal(SIGTERM);
            const auto status = feed->waitForExit(kDeadline);
            ASSERT_TRUE(status);
            EXPECT_EQ(orvik::sinktest::exitCodeOf(*status), 0) << feed->readRest(1s);
            break;
        }
        case FeederEnd::orvikFeedKilled: {
            feed->signal(SIGKILL);
            const auto status = feed->waitForExit(kDeadline);
            ASSERT_TRUE(status);
            EXPECT_TRUE(WIFSIGNALED(*status));
            break;
        }
    }
    if (feeding) {
        ASSERT_TRUE(feeding->failure().empty()) << feeding->failure();
    }

    // Placeholders from before the first fed frame do not count.
    const std::size_t firstFed = orvik::sinktest::findKind(capture->frames(), Kind::fed, before);
    ASSERT_TRUE(waitForKind(Kind::placeholder, firstFed)) << "the placeholder did not come back";
    const CaptureClient::Frames frames = capture->frames();
    const std::size_t grey = orvik::sinktest::findKind(frames, Kind::placeholder, firstFed);
    ASSERT_GT(grey, firstFed);
    const ReceivedFrame& lastFed = frames[grey - 1];
    ASSERT_EQ(lastFed.picture.kind, Kind::fed);
    // The hold, on the camera's own clock (how soon it arrived in real time
    // depends on the machine's load, so that is not asserted here).
    EXPECT_GE(frames[grey].presentationTime - lastFed.presentationTime, kPlaceholderHold);
    EXPECT_EQ(orvik::sinktest::findKind(frames, Kind::fed, grey), frames.size())
        << "a fed frame arrived after the placeholder came back";

    // Still serving: more placeholders come, and a feeder can start again.
    ASSERT_TRUE(capture->waitUntil(
        [&](const CaptureClient::Frames& f) {
            return orvik::sinktest::countKind(
                       {f.begin() + static_cast<std::ptrdiff_t>(grey), f.end()},
                       Kind::placeholder) >= 3;
        },
        kDeadline));
    EXPECT_TRUE(extension->isRunning());
    if (!feeder) {
        ASSERT_NO_FATAL_FAILURE(openFeeder());
    }
    if (end != FeederEnd::pausesEnqueueing) {
        ASSERT_EQ(feeder->start(), platform::kNoErr);
    }
    const std::size_t resumedFrom = capture->count();
    const std::uint64_t sequence = feeder->lastNotice() + 1;
    ASSERT_EQ(feeder->enqueue(9999, feederTime(0)), platform::kNoErr);
    ASSERT_TRUE(feeder->waitForNotice(sequence, kDeadline));
    ASSERT_TRUE(waitForFed(1, resumedFrom));
    const auto resumed = fedFrames(capture->frames(), resumedFrom);
    EXPECT_EQ(resumed.front().picture.index, 9999u);
    EXPECT_TRUE(resumed.front().picture.pixelsMatch);
}

INSTANTIATE_TEST_SUITE_P(
    FeederEnds, PlaceholderReturnTest,
    testing::Values(FeederEndCase{"pausesEnqueueing", FeederEnd::pausesEnqueueing},
                    FeederEndCase{"stopsItsStream", FeederEnd::stopsItsStream},
                    FeederEndCase{"orvikFeedTerminated", FeederEnd::orvikFeedTerminated},
                    FeederEndCase{"orvikFeedKilled", FeederEnd::orvikFeedKilled}),
    [](const testing::TestParamInfo<FeederEndCase>& param) { return param.param.name; });

// ---- a full sink queue ----

TEST_F(SinkProcessTest, QueueHoldingAFrameRefusesTheNextUntilTheCameraTakesIt) {
    ASSERT_NO_FATAL_FAILURE(openCapture());
    ASSERT_NO_FATAL_FAILURE(openFeeder());
    EXPECT_EQ(orvik::sinktest::streamNumber(extension->streams().sink,
                                            cmio::kCMIOStreamPropertySinkBufferQueueSize),
              1u);
    ASSERT_EQ(media::CMSimpleQueueGetCapacity(feeder->queue()), 1);

    // Not started yet: nobody takes the first frame, so the second finds the queue full.
    ASSERT_EQ(feeder->enqueue(0, feederTime(0)), platform::kNoErr);
    EXPECT_EQ(feeder->enqueue(1, feederTime(1)), platform::status::kQueueFull);
    EXPECT_EQ(media::CMSimpleQueueGetCount(feeder->queue()), 1);

    ASSERT_EQ(feeder->start(), platform::kNoErr);
    ASSERT_TRUE(feeder->waitForNotice(1, kDeadline));
    EXPECT_EQ(media::CMSimpleQueueGetCount(feeder->queue()), 0);
    ASSERT_EQ(feeder->enqueue(2, feederTime(2)), platform::kNoErr);
    ASSERT_TRUE(feeder->waitForNotice(2, kDeadline));
    ASSERT_TRUE(waitForFed(2));

    const auto fed = fedFrames(capture->frames());
    ASSERT_EQ(fed.size(), 2u);
    EXPECT_EQ(fed[0].picture.index, 0u);
    EXPECT_EQ(fed[1].picture.index, 2u);
    cmio::CMIOStreamStatistics statistics;
    ASSERT_EQ(cmio::CMIOStreamGetStatistics(extension->streams().sink, &statistics),
              platform::kNoErr);
    EXPECT_EQ(statistics.buffersSent, 2u);
    EXPECT_EQ(statistics.sequenceNumber, 2u);
}

// A feeder that enqueues and withdraws over and over while the camera does not
// poll (only the placeholder's frames read the frame channel): every
// withdrawn buffer comes back, so enqueues never stay refused for lack of
// buffers to lend (a busy camera may answer a moment late: the feeder tries
// again, as a real one does at its next frame), and none is lost: the first
// frame the camera takes is the last one enqueued.
TEST_F(SinkProcessTest, FeederWithdrawingOverAndOverLosesNothing) {
    ASSERT_NO_FATAL_FAILURE(openCapture());
    ASSERT_NO_FATAL_FAILURE(openFeeder());
    const auto enqueueWhenLent = [&](std::uint32_t index) {
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        platform::OSStatus status = feeder->enqueue(index, feederTime(index));
        while (status == platform::status::kQueueFull &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            status = feeder->enqueue(index, feederTime(index));
        }
        return status;
    };
    constexpr std::uint32_t kCycles = 600;
    for (std::uint32_t i = 0; i < kCycles; ++i) {
        ASSERT_EQ(enqueueWhenLent(i), platform::kNoErr) << "enqueue " << i;
        feeder->clearQueue();
    }
    ASSERT_EQ(enqueueWhenLent(kCycles), platform::kNoErr);
    ASSERT_EQ(feeder->start(), platform::kNoErr);
    ASSERT_TRUE(feeder->waitForNotice(1, kDeadline));
    ASSERT_TRUE(waitForFed(1));
    const auto fed = fedFrames(capture->frames());
    ASSERT_GE(fed.size(), 1u);
    EXPECT_EQ(fed[0].picture.index, kCycles) << "a withdrawn frame went out";
}

// A frame of another size never reaches capture clients: the camera refuses
// it, logs what the stream takes, and goes on with the feeder's next frame.
TEST_F(SinkProcessTest, FrameOfAnotherSizeIsRefusedAndTheNextOneArrives) {
    ASSERT_NO_FATAL_FAILURE(openCapture());
    ASSERT_NO_FATAL_FAILURE(openFeeder());
    ASSERT_EQ(feeder->start(), platform::kNoErr);

    media::PixelBufferAttributes attributes;
    attributes.width = 640;
    attributes.height = 480;
    attributes.pixelFormatType = OrvikConfig::pixelFormat;
    media::CVPixelBufferPoolRef smallPool;
    ASSERT_EQ(media::CVPixelBufferPoolCreate(nullptr, &attributes, &smallPool), platform::kNoErr);
    media::CVPixelBufferRef small;
    ASSERT_EQ(media::CVPixelBufferPoolCreatePixelBuffer(smallPool, &small), platform::kNoErr);
    media::CMVideoFormatDescriptionRef smallFormat;
    ASSERT_EQ(media::CMVideoFormatDescriptionCreate(OrvikConfig::pixelFormat, 640, 480, nullptr,
                                                    &smallFormat),
              platform::kNoErr);
    const media::CMSampleTimingInfo timing{media::CMTimeMake(1, 30), feederTime(0),
                                           media::kCMTimeInvalid};
    media::CMSampleBufferRef wrong;
    ASSERT_EQ(media::CMSampleBufferCreateForImageBuffer(small, true, nullptr, nullptr, smallFormat,
                                                        &timing, &wrong),
              platform::kNoErr);
    const std::size_t before = capture->count();
    ASSERT_EQ(media::CMSimpleQueueEnqueue(feeder->queue(), std::move(wrong)), platform::kNoErr);
    // Refused, it leaves the queue like a frame the camera took.
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (media::CMSimpleQueueGetCount(feeder->queue()) != 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_EQ(media::CMSimpleQueueGetCount(feeder->queue()), 0);

    const std::uint64_t sequence = feeder->lastNotice() + 1;
    ASSERT_EQ(feeder->enqueue(7, feederTime(7)), platform::kNoErr);
    ASSERT_TRUE(feeder->waitForNotice(sequence, kDeadline));
    ASSERT_TRUE(waitForFed(1, before));
    const CaptureClient::Frames frames = capture->frames();
    for (std::size_t i = before; i < frames.size(); ++i) {
        EXPECT_NE(frames[i].picture.kind, Kind::other)
            << "frame " << i << " is neither grey nor fed";
    }
    const auto fed = fedFrames(frames, before);
    EXPECT_EQ(fed.front().picture.index, 7u);
    EXPECT_TRUE(fed.front().picture.pixelsMatch);
    cmio::CMIOStreamStatistics statistics;
    ASSERT_EQ(cmio::CMIOStreamGetStatistics(extension->streams().sink, &statistics),
              platform::kNoErr);
    EXPECT_EQ(statistics.buffersSent, 1u) << "the refused frame counts as sent";
    EXPECT_EQ(statistics.sequenceNumber, 1u) << "the refused frame got a sequence number";
    const std::string log = extension->logText();
    EXPECT_NE(log.find("the buffer is 640x480 '420v'; the stream takes 1920x1080 '420v'"),
              std::string::npos)
        << log;
}

// When the camera's extension ends, its device reads as not alive and a
// feeder's sink queue says the camera is gone instead of being full for good.
TEST_F(SinkProcessTest, SinkQueueOfACameraThatEndedRefusesWithNotConnected) {
    ASSERT_NO_FATAL_FAILURE(openFeeder());
    // Nobody takes this one: the queue is full when the camera goes.
    ASSERT_EQ(feeder->enqueue(0, feederTime(0)), platform::kNoErr);
    ASSERT_EQ(feeder->enqueue(1, feederTime(1)), platform::status::kQueueFull);

    const cmio::CMIODeviceID device = extension->streams().device;
    ASSERT_EQ(::kill(extension->pid(), SIGKILL), 0);
    const cmio::CMIOObjectPropertyAddress alive{cmio::kCMIODevicePropertyDeviceIsAlive,
                                                cmio::kCMIOObjectPropertyScopeGlobal,
                                                cmio::kCMIOObjectPropertyElementMain};
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    std::uint32_t isAlive = 1;
    platform::OSStatus status = platform::kNoErr;
    while (isAlive != 0 && std::chrono::steady_clock::now() < deadline) {
        std::uint32_t used = 0;
        status = cmio::CMIOObjectGetPropertyData(device, &alive, 0, nullptr, sizeof isAlive, &used,
                                                 &isAlive);
        ASSERT_EQ(status, platform::kNoErr) << "the device of a camera that ended is unknown";
        std::this_thread::yield();
    }
    ASSERT_EQ(isAlive, 0u) << "the device still reads as alive";
    EXPECT_EQ(feeder->enqueue(2, feederTime(2)), platform::status::kNotConnected);
    EXPECT_EQ(media::CMSimpleQueueGetCount(feeder->queue()), 0);
    EXPECT_EQ(feeder->start(), platform::status::kNotConnected);
}

TEST_F(SinkProcessTest, OrvikFeedSkipsFramesWhileTheCameraTakesNone) {
    ASSERT_NO_FATAL_FAILURE(openCapture());
    constexpr std::uint32_t kFrames = 30;
    const std::string input = extension->file("frames.y4m");
    ASSERT_TRUE(FramePattern::writeY4mFile(input, 0, kFrames));

    // At the camera's own rate: orvik-feed drops frames of a faster input.
    auto feed = startFeed({"--device", kDeviceUID, "--input", input, "--fps", "30"});
    ASSERT_TRUE(feed);
    std::string output;
    ASSERT_TRUE(waitForLine(*feed, "feeding", &output)) << output;
    EXPECT_NE(output.find("sink queue capacity 1"), std::string::npos) << output;

    // A stopped camera asks for nothing: the first frame fills the queue and
    // stays; every later one is skipped. At most the requests already on
    // their way when it stopped take a frame.
    ASSERT_EQ(::kill(extension->pid(), SIGSTOP), 0);
    const bool done = waitForLine(*feed, "done: pushed", &output);
    ::kill(extension->pid(), SIGCONT);
    ASSERT_TRUE(done) << output;
    const auto status = feed->waitForExit(kDeadline);
    output += feed->readRest(1s);
    ASSERT_TRUE(status) << output;
    EXPECT_EQ(orvik::sinktest::exitCodeOf(*status), 0) << output;

    const auto counts = orvik::sinktest::parseFeedCounts(output);
    ASSERT_TRUE(counts) << output;
    EXPECT_EQ(counts->pushed + counts->skipped, kFrames) << output;
    EXPECT_GE(counts->pushed, 1u) << output;
    EXPECT_GE(counts->skipped, kFrames - 8) << output;

    // The camera forwards what it took, nothing it never got.
    EXPECT_TRUE(waitForKind(Kind::placeholder, capture->count()));
    EXPECT_LE(fedFrames(capture->frames()).size(), counts->pushed);
    EXPECT_TRUE(extension->isRunning());
}

// ---- orvik-feed refusing input ----

struct BadInputCase {
    const char* name;
    // Writes the input file (writing nothing leaves it empty).
    std::function<bool(std::FILE*)> write;
    std::vector<std::string> expected;  // each must appear in orvik-feed's message
};

bool writeText(std::FILE* out, const std::string& text) {
    return std::fwrite(text.data(), 1, text.size(), out) == text.size();
}

const std::vector<BadInputCase>& badInputs() {
    // Any picture size and chroma layout now plays (scaled); what cannot be
    // read at all, or breaks off in the middle, is refused.
    static const std::vector<BadInputCase> cases = {
        {"not Y4M",
         [](std::FILE* out) { return writeText(out, "RIFF....WAVEfmt \n"); },
         {"cannot open"}},
        {"empty", [](std::FILE*) { return true; }, {"cannot open"}},
        {"4:2:2 without pictures",
         [](std::FILE* out) { return writeText(out, FramePattern::y4mHeader(1920, 1080, "C422")); },
         {"no picture"}},
        {"bad frame marker",
         [](std::FILE* out) {
             return writeText(out, FramePattern::y4mHeader(1920, 1080)) &&
                    FramePattern::writeY4mFrame(out, 0) && writeText(out, "FRAMX\n");
         },
         {"malformed input after 1 frames"}},
    };
    return cases;
}

TEST_F(SinkProcessTest, OrvikFeedRefusesInputItCannotUseAndTheCameraCarriesOn) {
    ASSERT_NO_FATAL_FAILURE(openCapture());
    for (const BadInputCase& c : badInputs()) {
        SCOPED_TRACE(c.name);
        const std::string input = extension->file("bad.y4m");
        std::FILE* out = std::fopen(input.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        const bool written = c.write(out);
        ASSERT_EQ(std::fclose(out), 0);
        ASSERT_TRUE(written);

        auto feed = startFeed({"--device", kDeviceUID, "--input", input});
        ASSERT_TRUE(feed);
        const auto status = feed->waitForExit(kDeadline);
        const std::string output = feed->readRest(1s);
        ASSERT_TRUE(status) << output;
        EXPECT_EQ(orvik::sinktest::exitCodeOf(*status), 2) << output;
        for (const std::string& text : c.expected) {
            EXPECT_NE(output.find(text), std::string::npos) << "no \"" << text << "\" in:\n"
                                                            << output;
        }
        EXPECT_TRUE(extension->isRunning());
    }

    // Frames that came before the bad ones went out; the placeholder is back
    // after them and the camera keeps sending it.
    const std::size_t now = capture->count();
    ASSERT_TRUE(capture->waitUntil(
        [&](const CaptureClient::Frames& f) {
            return orvik::sinktest::countKind(
                       {f.begin() + static_cast<std::ptrdiff_t>(now), f.end()},
                       Kind::placeholder) >= 3;
        },
        kDeadline));
    const CaptureClient::Frames frames = capture->frames();
    EXPECT_GE(fedFrames(frames).size(), 1u) << "the good frames before the bad ones never arrived";
    for (const ReceivedFrame& f : fedFrames(frames)) {
        EXPECT_TRUE(f.picture.pixelsMatch);
    }
    EXPECT_TRUE(extension->isRunning());
}

TEST_F(SinkProcessTest, OrvikFeedNamesAMissingCamera) {
    const std::string input = extension->file("frames.y4m");
    ASSERT_TRUE(FramePattern::writeY4mFile(input, 0, 1));
    auto feed = startFeed({"--device", "No Such Camera", "--input", input});
    ASSERT_TRUE(feed);
    const auto status = feed->waitForExit(kDeadline);
    const std::string output = feed->readRest(1s);
    ASSERT_TRUE(status) << output;
    EXPECT_EQ(orvik::sinktest::exitCodeOf(*status), 3) << output;
    EXPECT_NE(output.find("No Such Camera"), std::string::npos) << output;
    EXPECT_TRUE(extension->isRunning());
}

}  // namespace
