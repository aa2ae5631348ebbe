// The camera extension as a process, seen through the client library: what it
// publishes, the placeholder it sends, and that it goes quiet when the last
// client stops.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/cmio/client/hardware.h"
#include "platform/media/cm_time.h"
#include "platform/media/pixel_buffer.h"
#include "tests/camera_process/camera_process.h"
#include "tests/camera_process/frame_receiver.h"

namespace {

namespace cmio = platform::cmio;
namespace media = platform::media;
using namespace std::chrono_literals;
using orvik::test::CameraProcess;
using orvik::test::FrameReceiver;

// Every visible luma and chroma byte of the frame is 128; padding is not looked at.
::testing::AssertionResult isGreyPlaceholder(const media::CMSampleBufferRef& sample) {
    // The format is checked first, then the size, and the buffer is locked only after both pass,
    // so none of the early returns needs an unlock.
    const media::CVPixelBufferRef& buffer = sample->imageBuffer();
    if (!buffer || media::CVPixelBufferGetPixelFormatType(buffer) !=
                       media::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange) {
        return ::testing::AssertionFailure() << "not a 420v frame";
    }
    if (media::CVPixelBufferGetWidth(buffer) != 1920 ||
        media::CVPixelBufferGetHeight(buffer) != 1080) {
        return ::testing::AssertionFailure() << "frame is " << media::CVPixelBufferGetWidth(buffer)
                                             << "x" << media::CVPixelBufferGetHeight(buffer);
    }
    if (media::CVPixelBufferLockBaseAddress(buffer, media::kCVPixelBufferLock_ReadOnly) !=
        platform::kNoErr) {
        return ::testing::AssertionFailure() << "cannot lock the frame";
    }
    ::testing::AssertionResult result = ::testing::AssertionSuccess();
    // These are the bytes of picture in each row of each plane. Plane 1 counts its width in CbCr
    // pairs of two bytes each, so a plane 1 width of 960 gives a 1920-byte check. Bytes past
    // these, up to the stride, are padding and are skipped.
    const std::size_t rowBytes[2] = {media::CVPixelBufferGetWidthOfPlane(buffer, 0),
                                     media::CVPixelBufferGetWidthOfPlane(buffer, 1) * 2};
    // The `&& result` stops at the first bad byte, so a failure in plane 0 leaves plane 1
    // unchecked.
    for (std::size_t plane = 0; plane < 2 && result; ++plane) {
        const auto* base = static_cast<const std::uint8_t*>(
            media::CVPixelBufferGetBaseAddressOfPlane(buffer, plane));
        const std::size_t stride = media::CVPixelBufferGetBytesPerRowOfPlane(buffer, plane);
        for (std::size_t row = 0; row < media::CVPixelBufferGetHeightOfPlane(buffer, plane);
             ++row) {
            // Rows start a stride apart, and the stride may be wider than the bytes checked.
            const std::uint8_t* line = base + row * stride;
            const auto* odd =
                std::find_if(line, line + rowBytes[plane], [](std::uint8_t v) { return v != 128; });
            if (odd != line + rowBytes[plane]) {
                // Reports the first byte that is not 128 with its plane, row and column, then
                // leaves this plane's rows; the loop condition then ends the plane loop.
                result = ::testing::AssertionFailure()
                         << "plane " << plane << " row " << row << " column " << (odd - line)
                         << " is " << int{*odd};
                break;
            }
        }
    }
    // This line is reached on success and on failure alike, so the lock taken above is always
    // released before returning.
    media::CVPixelBufferUnlockBaseAddress(buffer, media::kCVPixelBufferLock_ReadOnly);
    return result;
}

class CameraExtensionTest : public ::testing::Test {
protected:
    // Any failed ASSERT here ends the test before its body runs. streams_ must hold exactly two
    // ids, so the tests can index 0 and 1 directly.
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(camera_.start(&error)) << error;
        const auto device = camera_.waitForCamera(&error);
        ASSERT_TRUE(device) << error;
        device_ = *device;
        streams_ = orvik::test::idsProperty(device_, cmio::kCMIODevicePropertyStreams);
        ASSERT_EQ(streams_.size(), 2u);
    }

    // Stream 0 is the one whose direction reads 0 below, and frames are received from it.
    cmio::CMIOStreamID sourceStream() const { return streams_.at(0); }

    CameraProcess camera_;
    cmio::CMIODeviceID device_ = 0;
    std::vector<cmio::CMIOStreamID> streams_;
};

TEST_F(CameraExtensionTest, PublishesTheQuorvaneCameraWithItsTwoStreams) {
    using orvik::test::numberProperty;
    using orvik::test::stringProperty;

    // The runtime folder is private to this test's CameraProcess, so the list must hold exactly
    // the one camera, not merely contain it.
    const auto devices =
        orvik::test::idsProperty(cmio::kCMIOObjectSystemObject, cmio::kCMIOHardwarePropertyDevices);
    EXPECT_EQ(devices, std::vector<cmio::CMIODeviceID>{device_});

    EXPECT_EQ(stringProperty(device_, cmio::kCMIOObjectPropertyName), "Quorvane");
    EXPECT_EQ(stringProperty(device_, cmio::kCMIODevicePropertyDeviceUID),
              "6F3C2B1A-9D84-4E27-B5C1-0A7E3D9F2C40");
    EXPECT_EQ(stringProperty(device_, cmio::kCMIOObjectPropertyManufacturer), "Quorvane");
    EXPECT_EQ(stringProperty(device_, cmio::kCMIODevicePropertyModelUID), "Quorvane Camera Orvik");
    EXPECT_EQ(numberProperty(device_, cmio::kCMIODevicePropertyTransportType),
              cmio::cmioFourCC("virt"));
    EXPECT_EQ(numberProperty(device_, cmio::kCMIODevicePropertyDeviceIsAlive), 1u);

    EXPECT_EQ(stringProperty(streams_[0], cmio::kCMIOObjectPropertyName), "Quorvane.Video");
    EXPECT_EQ(numberProperty(streams_[0], cmio::kCMIOStreamPropertyDirection), 0u);
    EXPECT_EQ(stringProperty(streams_[1], cmio::kCMIOObjectPropertyName), "Quorvane.Sink");
    EXPECT_EQ(numberProperty(streams_[1], cmio::kCMIOStreamPropertyDirection), 1u);

    // The frame duration is a CMTime, which the string, number and id helpers cannot read, so it
    // is fetched raw into `duration`.
    const cmio::CMIOObjectPropertyAddress frameDuration{cmio::kCMIOStreamPropertyFrameDuration,
                                                        cmio::kCMIOObjectPropertyScopeGlobal,
                                                        cmio::kCMIOObjectPropertyElementMain};
    media::CMTime duration;
    std::uint32_t used = 0;
    ASSERT_EQ(cmio::CMIOObjectGetPropertyData(sourceStream(), &frameDuration, 0, nullptr,
                                              sizeof duration, &used, &duration),
              platform::kNoErr);
    EXPECT_DOUBLE_EQ(media::CMTimeGetSeconds(duration), 1.0 / 30.0);
}

TEST_F(CameraExtensionTest, CameraDisappearsWhenItsExtensionEnds) {
    camera_.kill();
    EXPECT_TRUE(orvik::test::waitFor(
        [&] {
            // A read that fails once the device is gone counts as not alive through value_or(0).
            return orvik::test::numberProperty(device_, cmio::kCMIODevicePropertyDeviceIsAlive)
                       .value_or(0) == 0;
        },
        10s));
    EXPECT_TRUE(
        orvik::test::idsProperty(cmio::kCMIOObjectSystemObject, cmio::kCMIOHardwarePropertyDevices)
            .empty());
}

// Sockets in a folder that someone else could write may be anybody's: the
// client library lists no camera from there, and lists it again once the
// folder is private.
TEST_F(CameraExtensionTest, CamerasInAFolderOthersMayWriteAreIgnored) {
    const std::string providers = camera_.runtimeDirectory() + "/providers";
    auto listed = [] {
        return orvik::test::idsProperty(cmio::kCMIOObjectSystemObject,
                                        cmio::kCMIOHardwarePropertyDevices);
    };
    // Opening the providers folder to everyone hides the camera, and setting it back to 0700
    // brings the camera back. Each chmod is asserted so that a failed change cannot pass as the
    // expected result.
    ASSERT_EQ(::chmod(providers.c_str(), 0777), 0);
    EXPECT_TRUE(listed().empty());
    ASSERT_EQ(::chmod(providers.c_str(), 0700), 0);
    EXPECT_EQ(listed().size(), 1u);
    // The runtime folder itself is checked too: at 0755 nothing is listed, and back at 0700 the
    // camera returns.
    ASSERT_EQ(::chmod(camera_.runtimeDirectory().c_str(), 0755), 0);
    EXPECT_TRUE(listed().empty());
    ASSERT_EQ(::chmod(camera_.runtimeDirectory().c_str(), 0700), 0);
    EXPECT_EQ(listed().size(), 1u);
}

// What a client sees of the placeholder: grey frames of one frame period
// each, stamped with the host clock in order. How often they come is the
// timer's business, tested on the virtual clock (camera_extension tests) and
// measured in bench/camera_bench, never asserted here in real time.
TEST_F(CameraExtensionTest, SendsGreyPlaceholderFramesInOrder) {
    FrameReceiver receiver(device_, sourceStream());
    ASSERT_EQ(receiver.start(), platform::kNoErr);
    int inspected = 0;
    // The callback runs for each arriving frame, up to 30 of them, and `inspected` names the frame
    // that failed.
    ASSERT_TRUE(receiver.waitForFrames(
        30, 30s,
        [&](const media::CMSampleBufferRef& sample) {
            EXPECT_TRUE(isGreyPlaceholder(sample)) << "frame " << inspected;
            EXPECT_DOUBLE_EQ(media::CMTimeGetSeconds(sample->timing().duration), 1.0 / 30.0);
            ++inspected;
        }))
        << "only " << receiver.frames().size() << " frames arrived";

    const auto& frames = receiver.frames();
    // The order must be strictly increasing: two frames with the same presentation time fail, as
    // does a frame whose time goes back.
    for (std::size_t i = 1; i < frames.size(); ++i) {
        ASSERT_GT(frames[i].presentationNanoseconds, frames[i - 1].presentationNanoseconds)
            << "frame " << i;
    }
    // Presentation times are host time: no frame comes from the future.
    for (const auto& frame : frames) {
        EXPECT_LE(frame.presentationNanoseconds, frame.arrivalNanoseconds);
    }
}

TEST_F(CameraExtensionTest, SendsNothingOnceTheLastClientStopped) {
    // The measure: an idle camera is quiet, a running one is not.
    ASSERT_TRUE(camera_.waitUntilQuiet(300ms, 2, 20s)) << "the idle extension keeps waking up";

    FrameReceiver receiver(device_, sourceStream());
    ASSERT_EQ(receiver.start(), platform::kNoErr);
    ASSERT_TRUE(receiver.waitForFrames(5, 30s));
    // Wake-ups are sampled at frame 5 and at frame 15, so the ten frames in between must add at
    // least five. This shows the measure can tell a running camera from an idle one.
    const auto running0 = camera_.wakeups();
    ASSERT_TRUE(receiver.waitForFrames(15, 30s));
    const auto running1 = camera_.wakeups();
    ASSERT_TRUE(running0 && running1);
    EXPECT_GE(*running1 - *running0, 5u) << "the measure does not see a running camera";

    ASSERT_EQ(receiver.stop(), platform::kNoErr);
    // These are the frames counted at the moment of the stop. Any frame that arrived later, while
    // the camera goes quiet, would raise the count and fail the check below.
    const std::uint64_t receivedAtStop = receiver.statistics().framesReceived;
    EXPECT_TRUE(camera_.waitUntilQuiet(300ms, 2, 20s)) << "the camera keeps producing frames";
    EXPECT_EQ(receiver.statistics().framesReceived, receivedAtStop);

    // And it starts again for the next client.
    ASSERT_EQ(receiver.start(), platform::kNoErr);
    // Asks for five frames beyond what frames() holds at the restart.
    EXPECT_TRUE(receiver.waitForFrames(receiver.frames().size() + 5, 30s));
}

}  // namespace

namespace {

// --help explains the program and exits without publishing a camera; any
// other argument is refused the same way, with the usage on standard error.
TEST(CameraExtensionCommandLine, HelpPrintsTheOptionsAndServesNothing) {
    // Each case gives the extra arguments, the expected exit code, and which of the two output
    // files must hold the usage text.
    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
        bool usageOnStandardOutput;
    };
    const Case cases[] = {
        {{"--help"}, 0, true},
        {{"-h"}, 0, true},
        {{"--serve-forever"}, 2, false},
    };
    // The unstarted CameraProcess still sets CMIO_RUNTIME_DIR, so each child looks at a private
    // folder that the check below inspects.
    CameraProcess scratch;  // a private runtime folder; the extension is not started
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        std::vector<std::string> argv{
            CameraProcess::buildPath("camera-extension/QuorvaneOrvikCamera")};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        // Every case reuses these paths. spawn opens them truncated, so each case reads only its
        // own output.
        const std::string out = scratch.scratchPath("help.out");
        const std::string err = scratch.scratchPath("help.err");
        std::string error;
        auto child = orvik::test::ChildProcess::spawn(argv, {out, err}, &error);
        ASSERT_TRUE(child) << error;
        // A nullopt after 30 s means the process is still running, which for these arguments means
        // it started serving.
        const auto status = child->wait(30s);
        ASSERT_TRUE(status.has_value()) << "still serving after " << c.arguments.front();
        EXPECT_TRUE(status->exited);
        EXPECT_EQ(status->code, c.exitCode);
        const std::string usage = orvik::test::readFile(c.usageOnStandardOutput ? out : err);
        EXPECT_NE(usage.find("usage: QuorvaneOrvikCamera"), std::string::npos) << usage;
        EXPECT_NE(usage.find("  --help, -h "), std::string::npos) << usage;
        struct stat ignored;
        // The providers folder appears only when a camera is published, so its absence in the
        // private runtime folder shows that nothing was served.
        EXPECT_NE(::stat((scratch.runtimeDirectory() + "/providers").c_str(), &ignored), 0)
            << "it published a camera";
    }
}

// One camera per unique id: a second copy of the extension, started from
// elsewhere (so under another bundle name and socket), refuses to serve the
// same camera and names the process that does; once that one ends, the copy
// serves.
TEST(CameraExtensionCommandLine, ASecondProcessForTheSameCameraRefusesToStart) {
    CameraProcess first;
    std::string error;
    ASSERT_TRUE(first.start(&error)) << error;
    // The first process must already be serving before the copy starts, or the copy would have no
    // one to refuse.
    ASSERT_TRUE(first.waitForCamera(&error)) << error;

    // The copy lives in the first process's runtime folder, so it is removed with that folder. The
    // single quotes keep the paths whole for the shell.
    const std::string copy = first.scratchPath("OtherCopyOfTheCamera");
    ASSERT_EQ(
        std::system(("cp '" + CameraProcess::buildPath("camera-extension/QuorvaneOrvikCamera") +
                     "' '" + copy + "'")
                        .c_str()),
        0);
    const std::string err = first.scratchPath("second.err");
    // The copy inherits CMIO_RUNTIME_DIR, so it looks at the same runtime folder as the first
    // process.
    auto second =
        orvik::test::ChildProcess::spawn({copy}, {first.scratchPath("second.out"), err}, &error);
    ASSERT_TRUE(second) << error;
    const auto status = second->wait(30s);
    ASSERT_TRUE(status.has_value()) << "the second process serves the same camera too";
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 1);
    const std::string message = orvik::test::readFile(err);
    // The message must name the camera's unique id and the pid of the first process.
    EXPECT_NE(message.find("the camera \"Quorvane\" (unique id " +
                           std::string(orvik::test::kCameraUniqueID) +
                           ") is already served by process " + std::to_string(first.pid())),
              std::string::npos)
        << message;

    // kill also reaps the first process, so it is gone before the third starts.
    first.kill();
    auto third =
        orvik::test::ChildProcess::spawn({copy}, {first.scratchPath("third.out"), err}, &error);
    ASSERT_TRUE(third) << error;
    // It serves once its socket is there.
    const std::string socket = first.runtimeDirectory() + "/providers/OtherCopyOfTheCamera.sock";
    // Polls every 10 ms until the socket exists, the third process ends, or 30 s pass; the two
    // checks below tell which of these happened.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    struct stat st {};
    while (::stat(socket.c_str(), &st) != 0 && !third->hasEnded() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(::stat(socket.c_str(), &st), 0) << orvik::test::readFile(err);
    EXPECT_FALSE(third->hasEnded()) << orvik::test::readFile(err);
}

}  // namespace
