// The pusher feeding the real camera extension while a capture client in this
// process watches the camera's source stream.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/cmio/client/hardware.h"
#include "platform/media/pixel_buffer.h"
#include "platform/media/sample_buffer.h"
#include "platform/media/simple_queue.h"
#include "shared/orvik_config.h"
#include "tests/frame_pusher/device_tree.h"
#include "tests/frame_pusher/pusher_fixture.h"

namespace orvik::test {
namespace {

namespace cmio = platform::cmio;
namespace media = platform::media;

// Woken by the client library after each frame that lands in the capture
// queue. Lives for the process: the library may call it a moment after the
// stream was stopped.
struct FrameSignal {
    std::mutex mutex;
    std::condition_variable arrived;
    std::uint64_t frames = 0;

    static void onFrame(cmio::CMIOStreamID, void*, void* refCon) {
        auto* signal = static_cast<FrameSignal*>(refCon);
        {
            std::lock_guard lock(signal->mutex);
            signal->frames += 1;
        }
        signal->arrived.notify_all();
    }
};

FrameSignal& frameSignal() {
    static auto* signal = new FrameSignal;
    return *signal;
}

// True when the luma plane holds anything but the placeholder's flat 0x80.
bool showsAPicture(const media::CMSampleBufferRef& sample) {
    const media::CVPixelBufferRef buffer = media::CMSampleBufferGetImageBuffer(sample);
    if (!buffer || media::CVPixelBufferLockBaseAddress(
                       buffer, media::kCVPixelBufferLock_ReadOnly) != platform::kNoErr) {
        return false;
    }
    const auto* luma =
        static_cast<const std::uint8_t*>(media::CVPixelBufferGetBaseAddressOfPlane(buffer, 0));
    const std::size_t bytesPerRow = media::CVPixelBufferGetBytesPerRowOfPlane(buffer, 0);
    const std::size_t width = media::CVPixelBufferGetWidthOfPlane(buffer, 0);
    const std::size_t height = media::CVPixelBufferGetHeightOfPlane(buffer, 0);
    bool picture = false;
    for (std::size_t y = 0; y < height && !picture; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            if (luma[y * bytesPerRow + x] != 0x80) {
                picture = true;
                break;
            }
        }
    }
    media::CVPixelBufferUnlockBaseAddress(buffer, media::kCVPixelBufferLock_ReadOnly);
    return picture;
}

using FramePusherCamera = PusherFixture;

TEST_F(FramePusherCamera, FeedsTheCameraThatCaptureClientsSee) {
    ASSERT_NE(startCameraExtension(), nullptr);
    const std::string uid = OrvikConfig::deviceID().uuidString();
    std::optional<cmio::CMIODeviceID> camera;
    for (const DeviceSummary& device : listDevices()) {
        if (device.uid == uid) {
            camera = device.id;
        }
    }
    ASSERT_TRUE(camera.has_value());
    const std::optional<cmio::CMIOStreamID> video =
        streamNamed(*camera, std::string(OrvikConfig::sourceStreamName));
    ASSERT_TRUE(video.has_value());
    media::CMSimpleQueueRef captured;
    ASSERT_EQ(
        cmio::CMIOStreamCopyBufferQueue(*video, &FrameSignal::onFrame, &frameSignal(), &captured),
        platform::kNoErr);
    ASSERT_EQ(cmio::CMIODeviceStartStream(*camera, *video), platform::kNoErr);

    pusher().start();
    ASSERT_TRUE(recorder_.waitForCount(FramePusher::Pushed{}, 3))
        << EventRecorder::describe(recorder_.events());
    const EventRecorder::Events events = recorder_.events();
    EXPECT_EQ(events[0], FramePusher::Event{FramePusher::Message{connectedMessage(1)}});
    EXPECT_EQ(events[1], FramePusher::Event{FramePusher::Running{true}});

    // The placeholder may come first; a pushed picture must follow. Frames are
    // dropped as soon as they are looked at, so the camera never runs out of
    // buffers to send.
    bool sawPicture = false;
    std::uint64_t looked = 0;
    const auto deadline = std::chrono::steady_clock::now() + EventRecorder::kTimeout;
    while (!sawPicture && std::chrono::steady_clock::now() < deadline) {
        while (media::CMSampleBufferRef sample = media::CMSimpleQueueDequeue(captured)) {
            looked += 1;
            const media::CVPixelBufferRef image = media::CMSampleBufferGetImageBuffer(sample);
            ASSERT_TRUE(image);
            EXPECT_EQ(media::CVPixelBufferGetPixelFormatType(image), OrvikConfig::pixelFormat);
            EXPECT_EQ(media::CVPixelBufferGetWidth(image), std::size_t{OrvikConfig::width});
            EXPECT_EQ(media::CVPixelBufferGetHeight(image), std::size_t{OrvikConfig::height});
            sawPicture = sawPicture || showsAPicture(sample);
        }
        FrameSignal& signal = frameSignal();
        std::unique_lock lock(signal.mutex);
        const std::uint64_t seen = signal.frames;
        signal.arrived.wait_until(lock, deadline, [&] {
            return signal.frames != seen || media::CMSimpleQueueGetCount(captured) > 0;
        });
    }
    EXPECT_TRUE(sawPicture) << "looked at " << looked << " frames, all grey";

    EXPECT_EQ(cmio::CMIODeviceStopStream(*camera, *video), platform::kNoErr);
    while (media::CMSimpleQueueDequeue(captured)) {
    }
}

}  // namespace
}  // namespace orvik::test
