// CameraNodePublisher in this process against a private PipeWire session:
// frames from a thread of ours while GStreamer consumers come and go, the
// delegate's starts and stops in pairs, and the publisher going while a
// consumer streams. Runs under ThreadSanitizer too.
#include "platform/pipewire/camera_node_publisher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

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

TEST(CameraNodePublisher, FramesFromAnyThreadWhileConsumersComeAndGo) {
    std::string error;
    auto session = PipeWireSession::create(&error);
    ASSERT_TRUE(session) << error;
    ASSERT_TRUE(session->start(&error)) << error;

    CameraNodeDescription description;
    description.nodeName = kNodeName;
    description.description = "Publisher test";
    description.nick = "Publisher test";
    description.width = kWidth;
    description.height = kHeight;
    description.frameRateNumerator = 30;
    auto delegate = std::make_shared<RecordingDelegate>();
    auto publisher = CameraNodePublisher::create({description}, delegate);
    ASSERT_TRUE(publisher);
    publisher->start();
    ASSERT_TRUE(PipeWireSession::waitForNode(kNodeName, true));

    // The camera's side: a frame every few milliseconds, whoever streams.
    const media::CVPixelBufferPoolRef pool = [] {
        media::PixelBufferAttributes attributes;
        attributes.width = kWidth;
        attributes.height = kHeight;
        attributes.pixelFormatType = media::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;
        media::CVPixelBufferPoolRef made;
        EXPECT_EQ(media::CVPixelBufferPoolCreate(nullptr, &attributes, &made), platform::kNoErr);
        return made;
    }();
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

}  // namespace
