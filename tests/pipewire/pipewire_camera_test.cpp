// The camera as a PipeWire camera node, with real processes: the camera
// extension, a private PipeWire session (pipewire + wireplumber), and the
// consumers desktop programs use (GStreamer's pipewiresrc, ffmpeg through
// pw-v4l2, pw-dump).
#include <signal.h>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/media/pixel_buffer_pool.h"
#include "platform/pipewire/camera_node_description.h"
#include "shared/orvik_config.h"
#include "tests/pipewire/pipewire_session.h"
#include "tests/sink_process/capture_client.h"
#include "tests/sink_process/child_process.h"
#include "tests/sink_process/client_library_warm_up.h"
#include "tests/sink_process/extension_process.h"
#include "tests/sink_process/frame_pattern.h"
#include "tests/sink_process/sink_feeder.h"

namespace {

using namespace std::chrono_literals;
using orvik::pipewiretest::PipeWireSession;
using orvik::sinktest::CaptureClient;
using orvik::sinktest::ChildProcess;
using orvik::sinktest::ExtensionProcess;
using orvik::sinktest::FramePattern;
using orvik::sinktest::SinkFeeder;
namespace media = platform::media;

constexpr auto kDeadline = 20s;
constexpr std::size_t kFrameBytes = OrvikConfig::width * OrvikConfig::height * 3 / 2;

[[maybe_unused]] testing::Environment* const warmUp =
    testing::AddGlobalTestEnvironment(new orvik::sinktest::ClientLibraryWarmUp);

// Lines of the camera's log that say PipeWire consumers started or stopped
// being a client of its stream.
constexpr const char* kStartedLine = "a consumer streams: the camera's stream starts for it";
constexpr const char* kStoppedLine =
    "no consumer streams any more: the camera's stream stops for it";

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// The frames the node passed over for a lower rate so far, from the last
// figures it logged.
std::uint64_t thinnedSoFar(const std::string& log) {
    const auto at = log.rfind(" thinned out");
    if (at == std::string::npos) {
        return 0;
    }
    const auto begin = log.rfind(", ", at);
    return std::strtoull(log.c_str() + begin + 2, nullptr, 10);
}

// gst-launch-1.0 reading the camera's node in one pixel format. With
// `buffers` > 0 it ends after that many frames, written to `output` (raw,
// packed); with 0 it runs until killed. Its standard output (with -v, one
// "chain" line per frame from an identity element) is a pipe or a file.
std::unique_ptr<ChildProcess> startGstCaps(const std::string& caps, int buffers,
                                           const std::string& output,
                                           const std::string& log = std::string()) {
    ChildProcess::Options options;
    options.argv = {PipeWireSession::program("gst-launch-1.0"), "-v", "pipewiresrc",
                    "target-object=" + PipeWireSession::cameraNodeName()};
    if (buffers > 0) {
        options.argv.push_back("num-buffers=" + std::to_string(buffers));
    }
    for (const std::string& part :
         {std::string("!"), "video/x-raw," + caps, std::string("!"), std::string("identity"),
          std::string("silent=false"), std::string("!")}) {
        options.argv.push_back(part);
    }
    if (output.empty()) {
        options.argv.push_back("fakesink");
    } else {
        options.argv.push_back("filesink");
        options.argv.push_back("location=" + output);
    }
    options.stdoutPath = log;
    options.stderrToStdout = true;
    std::string error;
    auto gst = ChildProcess::spawn(options, &error);
    EXPECT_TRUE(gst) << error;
    return gst;
}

std::unique_ptr<ChildProcess> startGst(const char* format, int buffers, const std::string& output,
                                       const std::string& log = std::string()) {
    return startGstCaps(std::string("format=") + format + ",width=1920,height=1080", buffers,
                        output, log);
}

// Runs a consumer to its end; its exit code, -1 when it did not end in time.
int finish(ChildProcess& child) {
    const auto status = child.waitForExit(kDeadline);
    return status ? orvik::sinktest::exitCodeOf(*status) : -1;
}

// Waits for the next frame a streaming gst (standard output on a pipe) reports.
bool nextChainLine(ChildProcess& gst) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto line = gst.readLine(kDeadline);
        if (!line) {
            return false;
        }
        if (line->find("chain") != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The pts values of identity's "chain" lines, in nanoseconds.
std::vector<long long> chainTimestamps(const std::string& log) {
    std::vector<long long> stamps;
    for (auto at = log.find("chain "); at != std::string::npos; at = log.find("chain ", at + 1)) {
        const auto pts = log.find("pts: ", at);
        unsigned hours = 0, minutes = 0, seconds = 0, fraction = 0;
        if (pts != std::string::npos && std::sscanf(log.c_str() + pts, "pts: %u:%u:%u.%u", &hours,
                                                    &minutes, &seconds, &fraction) == 4) {
            stamps.push_back(((hours * 60LL + minutes) * 60 + seconds) * 1000000000LL + fraction);
        }
    }
    return stamps;
}

// A received packed frame as a '420v' pixel buffer (I420 frames get their
// chroma interleaved again), so FramePattern can recognise it.
media::CVPixelBufferRef asPixelBuffer(const media::CVPixelBufferPoolRef& pool,
                                      const std::string& bytes, std::size_t offset, bool i420) {
    media::CVPixelBufferRef buffer;
    if (media::CVPixelBufferPoolCreatePixelBuffer(pool, &buffer) != platform::kNoErr) {
        return nullptr;
    }
    const auto w = static_cast<std::size_t>(OrvikConfig::width);
    const auto h = static_cast<std::size_t>(OrvikConfig::height);
    const auto* in = reinterpret_cast<const std::uint8_t*>(bytes.data()) + offset;
    const auto& layout = buffer->layout();
    for (std::size_t y = 0; y < h; ++y) {
        std::copy_n(in + y * w, w, buffer->planeAddress(0) + y * layout.planes[0].bytesPerRow);
    }
    const std::uint8_t* chroma = in + w * h;
    for (std::size_t y = 0; y < h / 2; ++y) {
        std::uint8_t* row = buffer->planeAddress(1) + y * layout.planes[1].bytesPerRow;
        if (!i420) {
            std::copy_n(chroma + y * w, w, row);
            continue;
        }
        const std::uint8_t* u = chroma + y * (w / 2);
        const std::uint8_t* v = chroma + (w / 2) * (h / 2) + y * (w / 2);
        for (std::size_t x = 0; x < w / 2; ++x) {
            row[2 * x] = u[x];
            row[2 * x + 1] = v[x];
        }
    }
    return buffer;
}

struct FileFrames {
    std::size_t frames = 0;
    std::size_t placeholder = 0;
    std::size_t fedMatching = 0;
    std::size_t other = 0;  // neither: a damaged picture
    bool fedInOrder = true;
    std::string kinds;  // one letter a frame: p(laceholder), f(ed), x (neither)
};

FileFrames recogniseFile(const std::string& path, bool i420) {
    const std::string bytes = PipeWireSession::readFile(path);
    FileFrames result;
    EXPECT_EQ(bytes.size() % kFrameBytes, 0u) << "a partial frame in " << path;
    std::uint32_t lastFed = 0;
    const media::CVPixelBufferPoolRef pool = OrvikConfig::makePixelBufferPool();
    for (std::size_t at = 0; at + kFrameBytes <= bytes.size(); at += kFrameBytes) {
        result.frames += 1;
        const auto recognition = FramePattern::recognise(asPixelBuffer(pool, bytes, at, i420));
        if (recognition.kind == FramePattern::Kind::placeholder) {
            result.placeholder += 1;
            result.kinds += 'p';
        } else if (recognition.kind == FramePattern::Kind::fed && recognition.pixelsMatch) {
            if (result.fedMatching > 0 && recognition.index <= lastFed) {
                result.fedInOrder = false;
            }
            lastFed = recognition.index;
            result.fedMatching += 1;
            result.kinds += 'f';
        } else {
            result.other += 1;
            result.kinds += 'x';
        }
    }
    return result;
}

// What a consumer of a converted mode must receive for fed frame `index`:
// libswscale's own conversion of the fed picture (SWS_BILINEAR; BT.601
// limited range in and out) from the centre of the picture cut to the
// mode's aspect.
struct ReferenceMode {
    AVPixelFormat format;
    int width, height;
};

std::vector<std::uint8_t> referenceFrame(std::uint32_t index, const ReferenceMode& mode) {
    const media::CVPixelBufferPoolRef pool = OrvikConfig::makePixelBufferPool();
    media::CVPixelBufferRef picture;
    if (media::CVPixelBufferPoolCreatePixelBuffer(pool, &picture) != platform::kNoErr ||
        !FramePattern::fill(picture, index)) {
        ADD_FAILURE() << "no source picture";
        return {};
    }
    int cropWidth = OrvikConfig::width, cropHeight = OrvikConfig::height, x = 0, y = 0;
    if (mode.width * OrvikConfig::height < OrvikConfig::width * mode.height) {
        cropWidth = OrvikConfig::height * mode.width / mode.height / 2 * 2;
        x = (OrvikConfig::width - cropWidth) / 4 * 2;
    } else if (mode.width * OrvikConfig::height > OrvikConfig::width * mode.height) {
        cropHeight = OrvikConfig::width * mode.height / mode.width / 2 * 2;
        y = (OrvikConfig::height - cropHeight) / 4 * 2;
    }
    SwsContext* scaler =
        sws_getContext(cropWidth, cropHeight, AV_PIX_FMT_NV12, mode.width, mode.height, mode.format,
                       SWS_BILINEAR, nullptr, nullptr, nullptr);
    const int* bt601 = sws_getCoefficients(SWS_CS_ITU601);
    sws_setColorspaceDetails(scaler, bt601, 0, bt601, 0, 0, 1 << 16, 1 << 16);
    const auto& layout = picture->layout();
    const auto lumaStride = static_cast<int>(layout.planes[0].bytesPerRow);
    const auto chromaStride = static_cast<int>(layout.planes[1].bytesPerRow);
    const std::uint8_t* in[4] = {picture->planeAddress(0) + y * lumaStride + x,
                                 picture->planeAddress(1) + y / 2 * chromaStride + x, nullptr,
                                 nullptr};
    const int inStrides[4] = {lumaStride, chromaStride, 0, 0};
    const auto pixels = static_cast<std::size_t>(mode.width * mode.height);
    std::vector<std::uint8_t> out(mode.format == AV_PIX_FMT_YUYV422 ? pixels * 2 : pixels * 3 / 2);
    std::uint8_t* planes[4] = {out.data(), nullptr, nullptr, nullptr};
    int strides[4] = {mode.width, 0, 0, 0};
    if (mode.format == AV_PIX_FMT_YUYV422) {
        strides[0] = mode.width * 2;
    } else if (mode.format == AV_PIX_FMT_NV12) {
        planes[1] = out.data() + pixels;
        strides[1] = mode.width;
    } else {
        planes[1] = out.data() + pixels;
        planes[2] = planes[1] + pixels / 4;
        strides[1] = strides[2] = mode.width / 2;
    }
    sws_scale(scaler, in, inStrides, 0, cropHeight, planes, strides);
    sws_freeContext(scaler);
    return out;
}

// Feeds FramePattern frames through the client library for as long as it
// lives, each as soon as the camera took the one before.
class Feeding {
public:
    explicit Feeding(SinkFeeder& feeder) : feeder_(feeder), thread_([this] { run(); }) {}
    ~Feeding() {
        stop_ = true;
        thread_.join();
    }
    bool failed() const { return failed_; }
    // The index of the frame enqueued last.
    std::uint32_t index() const { return index_; }

private:
    void run() {
        for (std::uint32_t index = 1; !stop_; ++index) {
            index_ = index;
            const std::uint64_t sequence = feeder_.lastNotice() + 1;
            if (feeder_.enqueue(index, media::CMTimeMake(index, 30)) != platform::kNoErr ||
                !feeder_.waitForNotice(sequence, kDeadline)) {
                failed_ = true;
                return;
            }
        }
    }

    SinkFeeder& feeder_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> failed_{false};
    std::atomic<std::uint32_t> index_{0};
    std::thread thread_;
};

class PipeWireCameraTest : public testing::Test {
protected:
    void SetUp() override {
        ::setenv("ORVIK_LOG", "pipewire", 1);
        std::string error;
        session_ = PipeWireSession::create(&error);
        ASSERT_TRUE(session_) << error;
    }
    void TearDown() override {
        feeder_.reset();
        client_.reset();
        camera_.reset();
        session_.reset();
        ::unsetenv("ORVIK_LOG");
        ::unsetenv("ORVIK_PIPEWIRE_LIBRARY");
    }

    void startSession() {
        std::string error;
        ASSERT_TRUE(session_->start(&error)) << error;
    }
    void startCamera() {
        std::string error;
        camera_ = ExtensionProcess::start(&error);
        ASSERT_TRUE(camera_) << error;
    }
    void startBoth() {
        ASSERT_NO_FATAL_FAILURE(startSession());
        ASSERT_NO_FATAL_FAILURE(startCamera());
        ASSERT_TRUE(PipeWireSession::waitForNode(PipeWireSession::cameraNodeName(), true))
            << "no camera node; the camera's log:\n"
            << camera_->logText();
    }
    // Waits until the camera's log has `count` lines saying `line`.
    bool waitForLog(const char* line, std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (std::chrono::steady_clock::now() < deadline) {
            if (occurrences(camera_->logText(), line) >= count) {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // A capture client, which keeps the camera's stream running so that fed
    // frames flow before any PipeWire consumer comes, and a feeder; both
    // started.
    void openClientAndFeeder() {
        std::string error;
        client_ = CaptureClient::open(camera_->streams(), &error);
        ASSERT_TRUE(client_) << error;
        ASSERT_EQ(client_->start(), platform::kNoErr);
        feeder_ = SinkFeeder::open(camera_->streams(), &error);
        ASSERT_TRUE(feeder_) << error;
        ASSERT_EQ(feeder_->start(), platform::kNoErr);
    }
    // True once the capture client has seen a fed frame.
    bool fedFramesArrive() {
        return client_->waitUntil(
            [](const CaptureClient::Frames& frames) {
                return orvik::sinktest::countKind(frames, FramePattern::Kind::fed) > 0;
            },
            kDeadline);
    }

    std::unique_ptr<PipeWireSession> session_;
    std::unique_ptr<ExtensionProcess> camera_;
    std::unique_ptr<CaptureClient> client_;
    std::unique_ptr<SinkFeeder> feeder_;
};

TEST_F(PipeWireCameraTest, NodeIsListedWithItsPropertiesAndGoesWithTheCamera) {
    ASSERT_NO_FATAL_FAILURE(startBoth());
    const auto node = PipeWireSession::node(PipeWireSession::cameraNodeName());
    ASSERT_TRUE(node);
    const std::pair<const char*, const char*> expected[] = {
        {"media.class", "Video/Source"},
        {"media.role", "Camera"},
        {"media.type", "Video"},
        {"media.category", "Capture"},
        {"node.description", "Quorvane"},
        {"node.nick", "Quorvane"},
        {"device.product.name", "Quorvane Camera Orvik"},
        {"device.vendor.name", "Quorvane"},
        // One fixed EnumFormat per mode, the camera's own first.
        {"modes",
         "NV12 1920x1080 30/1;I420 1920x1080 30/1;YUY2 1920x1080 30/1;"
         "NV12 1920x1080 15/1;I420 1920x1080 15/1;YUY2 1920x1080 15/1;"
         "NV12 1280x720 30/1;I420 1280x720 30/1;YUY2 1280x720 30/1;"
         "NV12 1280x720 15/1;I420 1280x720 15/1;YUY2 1280x720 15/1;"
         "NV12 640x480 30/1;I420 640x480 30/1;YUY2 640x480 30/1;"
         "NV12 640x480 15/1;I420 640x480 15/1;YUY2 640x480 15/1"},
        // Every one with the same colour description: limited range (2),
        // BT.601 matrix (4); BT.709 transfer (5) and primaries (1).
        {"colours", "range 2 matrix 4 transfer 5 primaries 1"},
    };
    for (const auto& [key, value] : expected) {
        const auto it = node->find(key);
        ASSERT_NE(it, node->end()) << key << " is missing";
        EXPECT_EQ(it->second, value) << key;
    }

    camera_.reset();
    EXPECT_TRUE(PipeWireSession::waitForNode(PipeWireSession::cameraNodeName(), false))
        << "the node outlived the camera";
}

TEST_F(PipeWireCameraTest, PlaceholderFramesReachGStreamerOnlyWhileItStreams) {
    ASSERT_NO_FATAL_FAILURE(startBoth());
    // Published, nobody streaming: the camera's stream was not started for it.
    EXPECT_EQ(occurrences(camera_->logText(), kStartedLine), 0u);

    const std::string frames = session_->file("placeholder.nv12");
    const std::string log = session_->file("gst.log");
    auto gst = startGst("NV12", 5, frames, log);
    ASSERT_TRUE(gst);
    ASSERT_EQ(finish(*gst), 0) << PipeWireSession::readFile(log);

    const FileFrames seen = recogniseFile(frames, false);
    EXPECT_EQ(seen.frames, 5u);
    EXPECT_EQ(seen.placeholder, 5u) << "not the grey placeholder";
    const auto stamps = chainTimestamps(PipeWireSession::readFile(log));
    ASSERT_EQ(stamps.size(), 5u) << PipeWireSession::readFile(log);
    for (std::size_t i = 1; i < stamps.size(); ++i) {
        EXPECT_GT(stamps[i], stamps[i - 1]) << "timestamp " << i;
    }

    // The consumer went: so does the node's hold on the camera's stream.
    EXPECT_TRUE(waitForLog(kStoppedLine, 1)) << camera_->logText();
    EXPECT_EQ(occurrences(camera_->logText(), kStartedLine), 1u);
}

TEST_F(PipeWireCameraTest, FedFramesArriveByteForByteAsNv12AndAsI420) {
    ASSERT_NO_FATAL_FAILURE(startBoth());
    // A capture client keeps the camera's stream running, so the fed frames
    // flow before each PipeWire consumer comes and every frame it gets is one.
    ASSERT_NO_FATAL_FAILURE(openClientAndFeeder());
    {
        Feeding feeding(*feeder_);
        ASSERT_TRUE(fedFramesArrive());
        for (const bool i420 : {false, true}) {
            SCOPED_TRACE(i420 ? "I420" : "NV12");
            const std::string frames = session_->file(i420 ? "fed.i420" : "fed.nv12");
            const std::string log = session_->file("gst.log");
            auto gst = startGst(i420 ? "I420" : "NV12", 6, frames, log);
            ASSERT_TRUE(gst);
            ASSERT_EQ(finish(*gst), 0) << PipeWireSession::readFile(log);
            const FileFrames seen = recogniseFile(frames, i420);
            EXPECT_EQ(seen.kinds, "ffffff")
                << "f: a fed frame byte for byte, p: the placeholder, x: neither";
            EXPECT_TRUE(seen.fedInOrder);
        }
        EXPECT_FALSE(feeding.failed());
    }
    EXPECT_EQ(feeder_->stop(), platform::kNoErr);
    EXPECT_EQ(client_->stop(), platform::kNoErr);
}

// Modes other than the camera's own, as GStreamer programs ask for them:
// every frame is a fed frame converted exactly as libswscale converts it,
// in order, and the node streams the asked rate.
TEST_F(PipeWireCameraTest, AskedModesArriveAsTheReferenceConversionGivesThem) {
    ASSERT_NO_FATAL_FAILURE(startBoth());
    ASSERT_NO_FATAL_FAILURE(openClientAndFeeder());
    struct Case {
        const char* caps;
        ReferenceMode mode;
        const char* streams;  // the mode as the node logs it
        bool halfRate;
    } cases[] = {
        {"format=NV12,width=1280,height=720",
         {AV_PIX_FMT_NV12, 1280, 720},
         "NV12 1280x720 30/1",
         false},
        {"format=YUY2,width=640,height=480",
         {AV_PIX_FMT_YUYV422, 640, 480},
         "YUY2 640x480 30/1",
         false},
        {"format=I420,framerate=15/1",
         {AV_PIX_FMT_YUV420P, 1920, 1080},
         "I420 1920x1080 15/1",
         true},
    };
    {
        Feeding feeding(*feeder_);
        ASSERT_TRUE(fedFramesArrive());
        std::size_t consumersGone = 0;
        std::uint64_t thinnedBefore = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.caps);
            const std::uint32_t firstCandidate = feeding.index();
            const std::string frames = session_->file("mode.raw");
            const std::string log = session_->file("gst.log");
            auto gst = startGstCaps(c.caps, 5, frames, log);
            ASSERT_TRUE(gst);
            ASSERT_EQ(finish(*gst), 0) << PipeWireSession::readFile(log);
            const std::uint32_t lastCandidate = feeding.index();

            const std::string bytes = PipeWireSession::readFile(frames);
            const std::size_t frameBytes = referenceFrame(1, c.mode).size();
            ASSERT_EQ(bytes.size(), 5 * frameBytes);
            // Each received frame is the reference of one fed frame after the
            // last one matched.
            std::map<std::uint32_t, std::vector<std::uint8_t>> references;
            std::uint32_t next = firstCandidate;
            for (std::size_t at = 0; at < bytes.size(); at += frameBytes) {
                bool found = false;
                for (std::uint32_t index = next; index <= lastCandidate && !found; ++index) {
                    auto& reference = references[index];
                    if (reference.empty()) {
                        reference = referenceFrame(index, c.mode);
                    }
                    if (std::memcmp(reference.data(), bytes.data() + at, frameBytes) == 0) {
                        next = index + 1;
                        found = true;
                    }
                }
                if (!found) {
                    // The closest reference, to tell a wrong picture from a near miss.
                    std::size_t fewest = frameBytes + 1, firstAt = 0;
                    std::uint32_t closest = 0;
                    for (std::uint32_t index = next; index <= lastCandidate; ++index) {
                        const auto& reference = references[index];
                        std::size_t differing = 0, first = frameBytes;
                        for (std::size_t i = 0; i < frameBytes; ++i) {
                            if (reference[i] != static_cast<std::uint8_t>(bytes[at + i])) {
                                differing += 1;
                                first = std::min(first, i);
                            }
                        }
                        if (differing < fewest) {
                            fewest = differing;
                            closest = index;
                            firstAt = first;
                        }
                    }
                    FAIL() << "frame " << at / frameBytes
                           << " is no fed frame's reference conversion (fed frames " << next << ".."
                           << lastCandidate << " tried; closest " << closest << ": " << fewest
                           << " bytes differ, the first at " << firstAt << ")";
                }
            }
            // Which frames 15 fps keeps depends on when the camera sent them
            // (a loaded machine may send them 50 ms apart, and then none is
            // passed over): the rule itself is RateThinner's test. Here the
            // node must have streamed at the asked rate, and at the camera's
            // own rate pass nothing over.
            ++consumersGone;
            ASSERT_TRUE(waitForLog(kStoppedLine, consumersGone)) << camera_->logText();
            const std::string logText = camera_->logText();
            EXPECT_NE(logText.find(std::string("streams ") + c.streams), std::string::npos)
                << logText;
            const std::uint64_t thinned = thinnedSoFar(logText);
            if (!c.halfRate) {
                EXPECT_EQ(thinned, thinnedBefore) << "frames passed over at 30 fps";
            }
            thinnedBefore = thinned;
        }
        EXPECT_FALSE(feeding.failed());
    }
    EXPECT_EQ(feeder_->stop(), platform::kNoErr);
    EXPECT_EQ(client_->stop(), platform::kNoErr);
}

// A mode the node does not offer: PipeWire refuses the link (the producer's
// fixed formats are its answer) and the node goes on serving the next
// consumer in a mode it does offer.
TEST_F(PipeWireCameraTest, UnofferedModeIsRefusedAndTheNodeServesTheNext) {
    ASSERT_NO_FATAL_FAILURE(startBoth());
    const auto node = PipeWireSession::node(PipeWireSession::cameraNodeName());
    ASSERT_TRUE(node);
    const std::string nodeId = node->at("object.id");
    ASSERT_FALSE(nodeId.empty());
    // The failed link is short-lived (the session manager takes it down at
    // once), so the graph may never show it; the daemon logs the outcome of
    // every link it negotiates: "(OUT.PORT -> IN.PORT) negotiating -> error
    // (no more input formats)".
    const std::string refusedLine = "-> error (no more input formats)";
    const auto refusals = [&] {
        std::size_t n = 0;
        const std::string log = session_->daemonLog();
        for (auto at = log.find(refusedLine); at != std::string::npos;
             at = log.find(refusedLine, at + 1)) {
            const auto line = log.rfind('\n', at) + 1;  // npos + 1: the first line
            const auto from = log.find("] (" + nodeId + ".", line);
            n += from != std::string::npos && from < at ? 1 : 0;
        }
        return n;
    };
    auto refused = startGstCaps("format=NV12,width=800,height=600", 2, std::string(),
                                session_->file("refused.log"));
    ASSERT_TRUE(refused);
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (refusals() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_GT(refusals(), 0u) << "no link from the camera's node refused as it should be; "
                                 "the daemon's log:\n"
                              << session_->daemonLog();
    ASSERT_TRUE(refused->signal(SIGKILL));
    finish(*refused);
    EXPECT_EQ(occurrences(camera_->logText(), kStartedLine), 0u)
        << "the camera's stream started for a consumer that cannot be served";

    const std::string log = session_->file("served.log");
    auto served =
        startGstCaps("format=YUY2,width=1280,height=720", 2, session_->file("served.yuy2"), log);
    ASSERT_TRUE(served);
    EXPECT_EQ(finish(*served), 0) << PipeWireSession::readFile(log);
    EXPECT_EQ(PipeWireSession::readFile(session_->file("served.yuy2")).size(), 2u * 1280 * 720 * 2);
}

TEST_F(PipeWireCameraTest, SecondConsumerInAnotherFormatIsToldAndTheFirstKeepsStreaming) {
    ASSERT_NO_FATAL_FAILURE(startBoth());
    auto first = startGst("NV12", 0, std::string());
    ASSERT_TRUE(first);
    ASSERT_TRUE(nextChainLine(*first)) << "the NV12 consumer got no frame";

    // The first consumer fixed the node's format: an I420 consumer cannot
    // link and GStreamer says so.
    const std::string log = session_->file("second.log");
    auto second = startGst("I420", 3, session_->file("second.i420"), log);
    ASSERT_TRUE(second);
    EXPECT_NE(finish(*second), 0);
    EXPECT_NE(PipeWireSession::readFile(log).find("not-negotiated"), std::string::npos)
        << PipeWireSession::readFile(log);

    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(nextChainLine(*first))
            << "the NV12 consumer stalled after the second one failed";
    }
}

TEST_F(PipeWireCameraTest, V4l2ProgramsReadTheCameraThroughPwV4l2) {
    ASSERT_NO_FATAL_FAILURE(startBoth());
    const std::string frames = session_->file("v4l2.nv12");
    ChildProcess::Options options;
    options.argv = {PipeWireSession::program("pw-v4l2"),
                    "ffmpeg",
                    "-hide_banner",
                    "-loglevel",
                    "error",
                    "-f",
                    "v4l2",
                    "-i",
                    "/dev/video0",
                    "-frames:v",
                    "3",
                    "-f",
                    "rawvideo",
                    "-y",
                    frames};
    options.stderrToStdout = true;
    std::string error;
    auto ffmpeg = ChildProcess::spawn(options, &error);
    ASSERT_TRUE(ffmpeg) << error;
    const std::string output = ffmpeg->readRest(kDeadline);
    ASSERT_EQ(finish(*ffmpeg), 0) << output;
    const FileFrames seen = recogniseFile(frames, false);
    EXPECT_EQ(seen.frames, 3u);
    EXPECT_EQ(seen.placeholder, 3u);
}

TEST_F(PipeWireCameraTest, CameraStartedBeforePipeWireOutlivesItsRestart) {
    ASSERT_NO_FATAL_FAILURE(startCamera());  // no daemon yet
    ASSERT_NO_FATAL_FAILURE(startSession());
    ASSERT_TRUE(PipeWireSession::waitForNode(PipeWireSession::cameraNodeName(), true))
        << "no node once PipeWire came: " << camera_->logText();

    session_->stop();
    ASSERT_NO_FATAL_FAILURE(startSession());
    ASSERT_TRUE(PipeWireSession::waitForNode(PipeWireSession::cameraNodeName(), true))
        << "no node after PipeWire restarted: " << camera_->logText();
    ASSERT_TRUE(camera_->isRunning());

    const std::string log = session_->file("gst.log");
    auto gst = startGst("NV12", 2, session_->file("after-restart.nv12"), log);
    ASSERT_TRUE(gst);
    EXPECT_EQ(finish(*gst), 0) << PipeWireSession::readFile(log);
}

TEST_F(PipeWireCameraTest, StoppedOrKilledConsumerLeavesTheOtherClientsServed) {
    ASSERT_NO_FATAL_FAILURE(startBoth());
    std::string error;
    auto client = CaptureClient::open(camera_->streams(), &error);
    ASSERT_TRUE(client) << error;
    ASSERT_EQ(client->start(), platform::kNoErr);
    auto gst = startGst("NV12", 0, std::string());
    ASSERT_TRUE(gst);
    ASSERT_TRUE(nextChainLine(*gst));

    auto served = [&](const char* when) {
        const std::size_t before = client->count();
        EXPECT_TRUE(client->waitUntil(
            [&](const CaptureClient::Frames& frames) { return frames.size() >= before + 15; },
            kDeadline))
            << "the capture client starved " << when;
    };
    ASSERT_TRUE(gst->signal(SIGSTOP));
    served("while the PipeWire consumer was stopped");
    ASSERT_TRUE(gst->signal(SIGKILL));
    served("after the PipeWire consumer was killed");
    EXPECT_TRUE(waitForLog(kStoppedLine, 1)) << "the dead consumer still holds the stream";

    // The node serves the next consumer.
    auto next = startGst("NV12", 2, session_->file("next.nv12"), session_->file("next.log"));
    ASSERT_TRUE(next);
    EXPECT_EQ(finish(*next), 0) << PipeWireSession::readFile(session_->file("next.log"));
    served("after a new PipeWire consumer");
    EXPECT_EQ(client->stop(), platform::kNoErr);
}

TEST_F(PipeWireCameraTest, CameraRunsWithoutThePipeWireLibrary) {
    ::setenv("ORVIK_PIPEWIRE_LIBRARY", "libpipewire-absent.so.0", 1);
    ASSERT_NO_FATAL_FAILURE(startSession());
    ASSERT_NO_FATAL_FAILURE(startCamera());
    std::string error;
    auto client = CaptureClient::open(camera_->streams(), &error);
    ASSERT_TRUE(client) << error;
    ASSERT_EQ(client->start(), platform::kNoErr);
    EXPECT_TRUE(
        client->waitUntil([](const CaptureClient::Frames& f) { return f.size() >= 5; }, kDeadline));
    EXPECT_EQ(client->stop(), platform::kNoErr);
    EXPECT_FALSE(PipeWireSession::node(PipeWireSession::cameraNodeName()));
    EXPECT_NE(camera_->logText().find("PipeWire cameras are off"), std::string::npos)
        << camera_->logText();
}

}  // namespace
