// orvik-feed against the real camera: media of many kinds, made by ffmpeg in
// the test, reach a capture client with the right geometry, frame count and
// colours; bad sources end with a message naming them and the right exit
// code; signals end every wait at once; a camera that goes away ends the
// feeder, or with --wait is waited for and fed again when it is back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/feed_process/frame_recorder.h"
#include "tests/sink_process/child_process.h"
#include "tests/sink_process/client_library_warm_up.h"
#include "tests/sink_process/extension_process.h"
#include "tests/sink_process/extension_test.h"
#include "tests/sink_process/feed_counts.h"

using namespace std::chrono_literals;
using orvik::feedtest::FrameRecorder;
using orvik::feedtest::SampledFrame;
using orvik::sinktest::ChildProcess;
using orvik::sinktest::ExtensionProcess;

namespace {

// Events between processes get this long before a test gives up on them.
constexpr auto kDeadline = 20s;
// Making media with ffmpeg may take a while on a busy machine.
constexpr auto kEncodeDeadline = 120s;

[[maybe_unused]] testing::Environment* const warmUp =
    testing::AddGlobalTestEnvironment(new orvik::sinktest::ClientLibraryWarmUp);

std::string programOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const std::string candidate = folder + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "/usr/bin/" + name;
}

// A dark grey picture (RGB 64: video-range luma 71, where a full-range
// value taken as video range would stay 64) with two white boxes at known places: box A on
// the left edge halfway down, box B at the top in the middle. Where they
// land in the camera's frame shows the scaling, the bars and the cropping.
std::string testPicture(int width, int height, const std::string& rate,
                        const std::string& seconds) {
    return "color=c=0x404040:s=" + std::to_string(width) + "x" + std::to_string(height) +
           ":r=" + rate + ":d=" + seconds +
           ",drawbox=x=0:y=ih*5/12:w=iw/10:h=ih/6:color=white:t=fill"
           ",drawbox=x=iw*15/32:y=0:w=iw/16:h=ih/12:color=white:t=fill";
}

enum class Shade { bar, grey, white };

struct Probe {
    int x;
    int y;
    Shade shade;
};

bool looksLike(const SampledFrame::Pixel& p, Shade shade) {
    // Video range: black 16, RGB grey 64 is luma 71, white 235; no colour
    // anywhere, so both chroma values stay at 128.
    const bool neutral = std::abs(p.u - 128) <= 3 && std::abs(p.v - 128) <= 3;
    switch (shade) {
        case Shade::bar:
            return neutral && p.y <= 20;
        case Shade::grey:
            return neutral && std::abs(p.y - 71) <= 3;
        case Shade::white:
            return neutral && p.y >= 225;
    }
    return false;
}

const char* shadeName(Shade shade) {
    return shade == Shade::bar ? "black bar" : shade == Shade::grey ? "grey" : "white";
}

struct Rect {
    int x, y, width, height;
};

// Where the test picture's features fall when it fills `r` of the frame.
std::vector<Probe> probesFor(const Rect& r) {
    std::vector<Probe> probes = {
        {r.x + r.width / 20, r.y + r.height / 2, Shade::white},        // box A
        {r.x + r.width / 2, r.y + r.height / 24, Shade::white},        // box B
        {r.x + r.width * 3 / 4, r.y + r.height * 3 / 4, Shade::grey},  // plain picture
    };
    if (r.x >= 32) {
        probes.push_back({r.x / 2, 540, Shade::bar});
        probes.push_back({1919 - r.x / 2, 540, Shade::bar});
    }
    if (r.y >= 32) {
        probes.push_back({960, r.y / 2, Shade::bar});
        probes.push_back({960, 1079 - r.y / 2, Shade::bar});
    }
    return probes;
}

struct FeedRun {
    int exitCode = -1;
    std::string output;
};

class FeedProcessTest : public orvik::sinktest::ExtensionTest {
public:
    FeedProcessTest() : ExtensionTest(kDeadline) {}

    void TearDown() override {
        recorder.reset();
        ExtensionTest::TearDown();
    }

    void startRecorder() {
        std::string error;
        recorder = FrameRecorder::start(extension->streams(), &error);
        ASSERT_TRUE(recorder) << error;
    }

    // Runs ffmpeg to make `name` in the camera's folder; its path.
    std::string makeMedia(const std::string& name, const std::vector<std::string>& arguments) {
        const std::string path = extension->file(name);
        ChildProcess::Options options;
        options.argv = {programOnPath("ffmpeg"), "-v", "error", "-nostdin", "-y"};
        options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
        options.argv.push_back(path);
        options.stderrToStdout = true;
        std::string error;
        auto ffmpeg = ChildProcess::spawn(options, &error);
        EXPECT_TRUE(ffmpeg) << error;
        if (!ffmpeg) {
            return path;
        }
        const auto status = ffmpeg->waitForExit(kEncodeDeadline);
        EXPECT_TRUE(status && orvik::sinktest::exitCodeOf(*status) == 0)
            << "ffmpeg could not make " << name << ": " << ffmpeg->readRest(1s);
        return path;
    }

    static FeedRun finish(ChildProcess& feed) {
        FeedRun run;
        const auto status = feed.waitForExit(kDeadline);
        run.output = feed.readRest(1s);
        if (status) {
            run.exitCode = orvik::sinktest::exitCodeOf(*status);
        }
        return run;
    }

    static FeedRun runFeed(const std::vector<std::string>& arguments) {
        auto feed = startFeed(arguments);
        return feed ? finish(*feed) : FeedRun{};
    }

    // The camera again, in the folder of the one that was killed
    // (CMIO_RUNTIME_DIR still points there).
    std::unique_ptr<ChildProcess> startExtensionAgain() {
        ChildProcess::Options options;
        options.argv = {ExtensionProcess::buildPath("camera-extension/QuorvaneOrvikCamera")};
        options.stderrPath = extension->file("extension-again.log");
        std::string error;
        auto again = ChildProcess::spawn(options, &error);
        EXPECT_TRUE(again) << error;
        return again;
    }

    // A recorder on the camera as the client library now finds it.
    void recordTheCameraAgain() {
        std::optional<orvik::sinktest::CameraStreams> streams;
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (!(streams = orvik::sinktest::CameraStreams::find()) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(streams) << "the camera did not come back";
        std::string error;
        recorder = FrameRecorder::start(*streams, &error);
        ASSERT_TRUE(recorder) << error;
    }

    std::unique_ptr<FrameRecorder> recorder;
};

// ---- pictures: geometry, frame count, colour ----

struct PictureCase {
    const char* name;
    const char* file;
    std::vector<std::string> make;  // ffmpeg arguments before the output path
    std::vector<std::string> feed;  // orvik-feed arguments after --input FILE
    std::vector<Probe> probes;
    std::size_t frames;  // at 30 fps, give or take one
    const char* notice;  // a line orvik-feed must print, or nullptr
    // Changes the made file; returns the path to feed. Empty: none.
    std::function<std::string(const std::string&)> adjust = {};
};

std::vector<std::string> lavfi(const std::string& graph) {
    return {"-f", "lavfi", "-i", graph};
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);

// Marks an MP4's video track to be shown turned a quarter clockwise, as a
// phone marks portrait video it stores lying on its side: the track header's
// display matrix becomes {0, 1, 0; -1, 0, 0; 0, 0, 1}.
std::string turnedQuarter(const std::string& path) {
    std::string bytes = readFile(path);
    const std::size_t at = bytes.find("tkhd");
    if (at == std::string::npos || at + 80 > bytes.size() || bytes[at + 4] != 0) {
        return path;  // not what ffmpeg writes: the test fails on the picture
    }
    const std::uint32_t matrix[9] = {0, 0x10000, 0, 0xFFFF0000u, 0, 0, 0, 0, 0x40000000};
    for (int i = 0; i < 9; ++i) {
        for (int b = 0; b < 4; ++b) {
            bytes[at + 44 + static_cast<std::size_t>(i * 4 + b)] =
                static_cast<char>((matrix[i] >> (24 - 8 * b)) & 0xFF);
        }
    }
    const std::string turned = path + ".portrait.mp4";
    writeFile(turned, bytes);
    return turned;
}

const std::vector<PictureCase>& pictureCases() {
    const auto mjpeg = concat(lavfi(testPicture(640, 480, "15", "1")),
                              {"-c:v", "mjpeg", "-pix_fmt", "yuvj422p", "-q:v", "3"});
    static const std::vector<PictureCase> cases = {
        {"H.264 1280x720 at 25 fps fills the frame",
         "h264.mp4",
         concat(lavfi(testPicture(1280, 720, "25", "1")),
                {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"}),
         {},
         probesFor({0, 0, 1920, 1080}),
         30,
         nullptr},
        {"MJPEG 640x480 full range gets bars left and right",
         "mjpeg.avi",
         mjpeg,
         {},
         probesFor({240, 0, 1440, 1080}),
         30,
         nullptr},
        {"MJPEG 640x480 with --fit cover loses its top and bottom",
         "mjpeg.avi",
         mjpeg,
         {"--fit", "cover"},
         // Scaled by 3 and cropped by 60 source rows top and bottom: box A
         // lands at x 0-192, y 420-660; box B is cut off; no bars.
         {{96, 540, Shade::white},
          {960, 20, Shade::grey},
          {1440, 810, Shade::grey},
          {1900, 540, Shade::grey}},
         30,
         nullptr},
        {"MJPEG 640x480 with --fit stretch fills the frame",
         "mjpeg.avi",
         mjpeg,
         {"--fit", "stretch"},
         probesFor({0, 0, 1920, 1080}),
         30,
         nullptr},
        {"VP9 1080p at 60 fps in WebM loses every other frame",
         "vp9.webm",
         concat(lavfi(testPicture(1920, 1080, "60", "0.5")),
                {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-b:v", "2M"}),
         {},
         probesFor({0, 0, 1920, 1080}),
         15,
         "faster than the camera's 30 fps"},
        {"a wide PNG still stays up with bars above and below",
         "still.png",
         concat(lavfi(testPicture(1000, 400, "1", "1")), {"-frames:v", "1"}),
         {"--seconds", "1"},
         probesFor({0, 156, 1920, 768}),
         30,
         nullptr},
        {"4:2:2 Y4M 720x576 at 25 fps",
         "yuv422.y4m",
         concat(lavfi(testPicture(720, 576, "25", "1")),
                {"-pix_fmt", "yuv422p", "-f", "yuv4mpegpipe"}),
         {},
         probesFor({284, 0, 1350, 1080}),
         30,
         nullptr},
        {"a phone's portrait video stored on its side stands upright",
         "side.mp4",
         concat(lavfi(testPicture(640, 360, "25", "1")),
                {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"}),
         {},
         // Shown 360x640, scaled to 608x1080 at x 656: box A (the source's
         // left edge) is now at the top, box B (its top) at the right.
         {{960, 54, Shade::white},
          {1239, 540, Shade::white},
          {808, 810, Shade::grey},
          {328, 540, Shade::bar},
          {1591, 540, Shade::bar}},
         30,
         nullptr,
         turnedQuarter},
    };
    return cases;
}

TEST_F(FeedProcessTest, EverySourceReachesTheCameraScaledAtThirtyFramesASecondAndGreyStaysGrey) {
    ASSERT_NO_FATAL_FAILURE(startRecorder());
    for (const PictureCase& c : pictureCases()) {
        SCOPED_TRACE(c.name);
        std::string input = makeMedia(c.file, c.make);
        if (c.adjust) {
            input = c.adjust(input);
        }
        const std::size_t from = recorder->count();
        const FeedRun run = runFeed(concat({"--input", input}, c.feed));
        ASSERT_EQ(run.exitCode, 0) << run.output;
        if (c.notice != nullptr) {
            EXPECT_NE(run.output.find(c.notice), std::string::npos) << run.output;
        }

        // Box A (white in every case) tells the fed frames from the camera's
        // placeholder; once the placeholder is back every fed frame is in.
        const Probe& marker = c.probes.front();
        auto isFed = [&](const SampledFrame& f) {
            return f.valid && looksLike(f.at(marker.x, marker.y), Shade::white);
        };
        const bool settled = recorder->waitUntil(
            [&](const FrameRecorder::Frames& frames) {
                std::size_t i = from;
                while (i < frames.size() && !isFed(frames[i])) ++i;
                while (i < frames.size() && isFed(frames[i])) ++i;
                return i < frames.size();
            },
            kDeadline);
        const FrameRecorder::Frames frames = recorder->framesSince(from);
        ASSERT_TRUE(settled) << "no fed frames followed by the placeholder (of " << frames.size()
                             << " frames since the feed began, "
                             << std::count_if(frames.begin(), frames.end(), isFed) << " were fed)\n"
                             << run.output;
        std::size_t fed = 0;
        for (const SampledFrame& frame : frames) {
            if (!isFed(frame)) {
                continue;
            }
            fed += 1;
            for (const Probe& p : c.probes) {
                const auto pixel = frame.at(p.x, p.y);
                ASSERT_TRUE(looksLike(pixel, p.shade))
                    << "frame " << fed << " at (" << p.x << ", " << p.y << ") is Y " << pixel.y
                    << " U " << pixel.u << " V " << pixel.v << ", expected " << shadeName(p.shade);
            }
        }
        // A frame the feeder skipped because the camera had not taken the
        // last one yet (a busy machine) is not the camera's loss.
        const auto counts = orvik::sinktest::parseFeedCounts(run.output);
        ASSERT_TRUE(counts) << run.output;
        EXPECT_GE(fed + 1 + counts->skipped, c.frames) << run.output;
        EXPECT_LE(fed, c.frames + 1) << run.output;
    }
    EXPECT_TRUE(extension->isRunning());
}

// ---- colour matrices ----

// 75 % green in each source's own Y'CbCr (or RGB) must reach the camera as
// the camera's BT.601 video range has it: Y 112, Cb 72, Cr 58. A source
// tagged BT.709 is converted from BT.709 (as it is, it would read Y 133,
// Cb 63, Cr 52); an untagged one, HD or not, is taken as BT.601, as
// FFmpeg's own tools take it, so its values come through as they are.
TEST_F(FeedProcessTest, EachSourceIsConvertedFromItsOwnMatrixToBt601) {
    ASSERT_NO_FATAL_FAILURE(startRecorder());
    const std::string green = "color=c=0x00BF00:s=1280x720:r=25:d=1";
    const std::vector<std::string> lossless = {"-c:v",      "libx264", "-preset",
                                               "ultrafast", "-qp",     "0"};
    struct Case {
        const char* name;
        const char* file;
        std::vector<std::string> make;
        std::vector<std::string> feed;
    };
    const Case cases[] = {
        {"an RGB picture",
         "green.png",
         concat(lavfi(green), {"-frames:v", "1"}),
         {"--seconds", "1"}},
        {"HD video tagged BT.709",
         "green709.mp4",
         concat(concat(lavfi(green), {"-vf", "scale=out_color_matrix=bt709:out_range=tv",
                                      "-pix_fmt", "yuv420p", "-colorspace", "bt709",
                                      "-color_primaries", "bt709", "-color_trc", "bt709"}),
                lossless),
         {}},
        {"untagged HD video made with BT.601",
         "green-untagged.mp4",
         concat(concat(lavfi(green),
                       {"-vf", "scale=out_color_matrix=bt601:out_range=tv", "-pix_fmt", "yuv420p"}),
                lossless),
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string input = makeMedia(c.file, c.make);
        const std::size_t from = recorder->count();
        const FeedRun run = runFeed(concat({"--input", input}, c.feed));
        ASSERT_EQ(run.exitCode, 0) << run.output;
        // Fed frames are far from grey; the placeholder after them is grey.
        auto isFed = [](const SampledFrame& f) {
            return f.valid && std::abs(f.at(960, 540).u - 128) > 20;
        };
        const bool settled = recorder->waitUntil(
            [&](const FrameRecorder::Frames& frames) {
                std::size_t i = from;
                while (i < frames.size() && !isFed(frames[i])) ++i;
                while (i < frames.size() && isFed(frames[i])) ++i;
                return i < frames.size();
            },
            kDeadline);
        ASSERT_TRUE(settled) << "no fed frames followed by the placeholder\n" << run.output;
        std::size_t fed = 0;
        for (const SampledFrame& frame : recorder->framesSince(from)) {
            if (!isFed(frame)) {
                continue;
            }
            fed += 1;
            for (const auto& [x, y] :
                 {std::pair{100, 100}, std::pair{960, 540}, std::pair{1800, 1000}}) {
                const auto p = frame.at(x, y);
                ASSERT_TRUE(std::abs(p.y - 112) <= 2 && std::abs(p.u - 72) <= 2 &&
                            std::abs(p.v - 58) <= 2)
                    << "frame " << fed << " at (" << x << ", " << y << ") is Y " << p.y << " Cb "
                    << p.u << " Cr " << p.v << ", not BT.601's Y 112 Cb 72 Cr 58\n"
                    << run.output;
            }
        }
        EXPECT_GT(fed, 0u);
    }
}

// ---- bad sources ----

struct BadSourceCase {
    const char* name;
    // Makes the input in `test`; returns what to pass to --input.
    std::function<std::string(FeedProcessTest&)> make;
    int exitCode;
    std::vector<std::string> expected;  // each must appear in the output
};

std::string readFile(const std::string& path) {
    std::string bytes;
    if (std::FILE* in = std::fopen(path.c_str(), "rb")) {
        char chunk[65536];
        for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, in)) > 0;) {
            bytes.append(chunk, n);
        }
        std::fclose(in);
    }
    return bytes;
}

void writeFile(const std::string& path, const std::string& bytes) {
    if (std::FILE* out = std::fopen(path.c_str(), "wb")) {
        std::fwrite(bytes.data(), 1, bytes.size(), out);
        std::fclose(out);
    }
}

std::string cutFile(const std::string& path, double fraction) {
    const std::string bytes = readFile(path);
    const std::string cut = path + ".cut";
    writeFile(cut, bytes.substr(
                       0, static_cast<std::size_t>(static_cast<double>(bytes.size()) * fraction)));
    return cut;
}

// Damages the JPEG headers of a few frames in the middle of an MJPEG file,
// so their packets arrive intact but cannot be decoded.
std::string damageJpegFrames(const std::string& path) {
    std::string bytes = readFile(path);
    const std::string start("\xFF\xD8\xFF", 3);
    std::size_t at = 0;
    for (int frame = 0; frame < 10 && at != std::string::npos; ++frame) {
        at = bytes.find(start, at + 1);
        if (frame >= 6 && at != std::string::npos) {
            for (std::size_t i = at; i < at + 600 && i < bytes.size(); ++i) {
                bytes[i] = '\x00';
            }
        }
    }
    const std::string damaged = path + ".damaged.avi";
    writeFile(damaged, bytes);
    return damaged;
}

const std::vector<BadSourceCase>& badSources() {
    static const std::vector<BadSourceCase> cases = {
        {"audio only",
         [](FeedProcessTest& t) {
             return t.makeMedia("audio.m4a", concat(lavfi("sine=d=1"), {"-c:a", "aac"}));
         },
         2,
         {"audio.m4a", "no video stream"}},
        {"MP4 cut in half, index at the end",
         [](FeedProcessTest& t) {
             return cutFile(t.makeMedia("cut.mp4", concat(lavfi("testsrc2=s=320x240:r=25:d=1"),
                                                          {"-c:v", "libx264", "-preset",
                                                           "ultrafast", "-pix_fmt", "yuv420p"})),
                            0.5);
         },
         2,
         {"cut.mp4.cut", "cannot open"}},
        {"MP4 cut in half, index first",
         [](FeedProcessTest& t) {
             return cutFile(t.makeMedia("faststart.mp4",
                                        // A moving picture, so that the frames share the bytes.
                                        concat(lavfi("testsrc2=s=320x240:r=25:d=1"),
                                               {"-c:v", "libx264", "-preset", "ultrafast",
                                                "-pix_fmt", "yuv420p", "-movflags", "+faststart"})),
                            0.5);
         },
         2,
         {"faststart.mp4.cut", "truncated"}},
        {"absent device",
         [](FeedProcessTest&) { return std::string("v4l2:/dev/video-orvik-absent"); },
         2,
         {"v4l2:/dev/video-orvik-absent", "cannot open"}},
        {"damaged frames in the middle are skipped and counted",
         [](FeedProcessTest& t) {
             return damageJpegFrames(t.makeMedia(
                 "whole.avi",
                 concat(lavfi(testPicture(320, 240, "15", "1")), {"-c:v", "mjpeg", "-q:v", "3"})));
         },
         0,
         {"done: pushed", " 4 corrupt packets skipped"}},
    };
    return cases;
}

TEST_F(FeedProcessTest, BadSourcesEndWithAMessageNamingThemAndTheCameraCarriesOn) {
    ASSERT_NO_FATAL_FAILURE(startRecorder());
    for (const BadSourceCase& c : badSources()) {
        SCOPED_TRACE(c.name);
        const std::string input = c.make(*this);
        const FeedRun run = runFeed({"--input", input});
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
        for (const std::string& text : c.expected) {
            EXPECT_NE(run.output.find(text), std::string::npos) << "no \"" << text << "\" in:\n"
                                                                << run.output;
        }
        EXPECT_TRUE(extension->isRunning());
    }
    // Still serving its placeholder.
    const std::size_t now = recorder->count();
    EXPECT_TRUE(recorder->waitUntil(
        [&](const FrameRecorder::Frames& f) { return f.size() >= now + 3; }, kDeadline));
}

// ---- signals end every wait ----

// True once the process sits in read(2) (its /proc syscall line starts "0 ").
bool blockedInRead(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string line = readFile("/proc/" + std::to_string(pid) + "/syscall");
        if (line.rfind("0 ", 0) == 0) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST_F(FeedProcessTest, SignalsEndEveryWaitAtOnce) {
    const std::string clip =
        makeMedia("clip.y4m", concat(lavfi(testPicture(320, 240, "30", "0.2")),
                                     {"-pix_fmt", "yuv420p", "-f", "yuv4mpegpipe"}));
    struct WaitCase {
        const char* name;
        std::vector<std::string> arguments;
        const char* waitingLine;  // printed once it waits; nullptr: blocked reading stdin
        int signal;
    };
    const std::vector<WaitCase> cases = {
        // Without the signal this waits a thousand seconds for the next frame.
        {"the next frame of --fps 0.001", {"--input", clip, "--fps", "0.001"}, "feeding", SIGTERM},
        {"a camera that is not there (--wait)",
         {"--input", clip, "--device", "No Such Camera", "--wait"},
         "waiting for it",
         SIGINT},
        {"standard input that sends nothing", {"--input", "-"}, nullptr, SIGTERM},
    };
    const std::string fifo = extension->file("silent.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Held open for writing (and never written) so the feeder's read blocks.
    const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    for (const WaitCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto feed = startFeed(c.arguments, c.waitingLine == nullptr ? fifo : "");
        ASSERT_TRUE(feed);
        std::string seen;
        if (c.waitingLine != nullptr) {
            ASSERT_TRUE(waitForLine(*feed, c.waitingLine, &seen)) << seen;
        } else {
            ASSERT_TRUE(blockedInRead(feed->pid()));
        }
        feed->signal(c.signal);
        const FeedRun run = finish(*feed);
        EXPECT_EQ(run.exitCode, 0) << seen << run.output;
    }
    ::close(writer);
}

// ---- live sources ----

// Uniform grey Y4M pictures of one luma each, small enough that a write
// never waits for the reader.
std::string greyY4mPicture(int width, int height, std::uint8_t luma) {
    const std::size_t lumaBytes =
        static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    std::string frame = "FRAME\n";
    frame.append(lumaBytes, static_cast<char>(luma));
    frame.append(lumaBytes / 2, static_cast<char>(128));
    return frame;
}

TEST_F(FeedProcessTest, APictureWrittenIntoAPipeReachesTheCameraBeforeTheNextIsWritten) {
    // A pipe is live: every picture goes out as soon as it is decoded. Paced
    // like a file, the feeder would hold each picture back until it had
    // read the next one, so the camera would show none of them here.
    const std::string fifo = extension->file("live.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_NO_FATAL_FAILURE(startRecorder());
    auto feed = startFeed({"--input", "-"}, fifo);
    ASSERT_TRUE(feed);
    auto send = [&](const std::string& bytes) {
        return ::write(writer, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    };
    ASSERT_TRUE(send("YUV4MPEG2 W160 H120 F30:1 Ip A1:1 C420jpeg\n"));
    std::string seen;
    for (const int luma : {60, 180, 100}) {
        SCOPED_TRACE("picture of luma " + std::to_string(luma));
        const std::size_t before = recorder->count();
        ASSERT_TRUE(send(greyY4mPicture(160, 120, static_cast<std::uint8_t>(luma))));
        EXPECT_TRUE(recorder->waitUntil(
            [&](const FrameRecorder::Frames& frames) {
                for (std::size_t i = before; i < frames.size(); ++i) {
                    if (frames[i].valid && std::abs(frames[i].at(960, 540).y - luma) <= 8) {
                        return true;
                    }
                }
                return false;
            },
            kDeadline))
            << "the picture did not reach the camera before the next one was written";
    }
    ::close(writer);  // the end of the input ends the feeder
    const FeedRun run = finish(*feed);
    EXPECT_EQ(run.exitCode, 0) << run.output;
}

// ---- the camera goes away ----

TEST_F(FeedProcessTest, FeederEndsWhenTheCameraGoesAwayOrWithWaitFeedsItAgainWhenItIsBack) {
    std::string clip = makeMedia("loop.y4m", concat(lavfi(testPicture(320, 240, "30", "0.5")),
                                                    {"-pix_fmt", "yuv420p", "-f", "yuv4mpegpipe"}));
    // Without --wait: a clear message and exit 1.
    {
        auto feed = startFeed({"--input", clip, "--loop"});
        ASSERT_TRUE(feed);
        std::string seen;
        ASSERT_TRUE(waitForLine(*feed, "feeding", &seen)) << seen;
        ASSERT_EQ(::kill(extension->pid(), SIGKILL), 0);
        const FeedRun run = finish(*feed);
        EXPECT_EQ(run.exitCode, 1) << seen << run.output;
        EXPECT_NE(run.output.find("the camera went away"), std::string::npos) << run.output;
    }

    // With --wait: it waits, and feeds the camera that comes back.
    extension.reset();
    std::string error;
    extension = ExtensionProcess::start(&error);
    ASSERT_TRUE(extension) << error;
    clip = makeMedia("loop.y4m", concat(lavfi(testPicture(320, 240, "30", "0.5")),
                                        {"-pix_fmt", "yuv420p", "-f", "yuv4mpegpipe"}));
    auto feed = startFeed({"--input", clip, "--loop", "--wait"});
    ASSERT_TRUE(feed);
    std::string seen;
    ASSERT_TRUE(waitForLine(*feed, "feeding", &seen)) << seen;
    ASSERT_EQ(::kill(extension->pid(), SIGKILL), 0);
    ASSERT_TRUE(waitForLine(*feed, "waiting for it to come back", &seen)) << seen;

    auto again = startExtensionAgain();
    ASSERT_TRUE(again);
    ASSERT_TRUE(waitForLine(*feed, "is back", &seen)) << seen;
    ASSERT_NO_FATAL_FAILURE(recordTheCameraAgain());
    const Probe marker = probesFor({240, 0, 1440, 1080}).front();  // 320x240 is 4:3
    EXPECT_TRUE(recorder->waitUntil(
        [&](const FrameRecorder::Frames& frames) {
            for (const SampledFrame& f : frames) {
                if (f.valid && looksLike(f.at(marker.x, marker.y), Shade::white)) {
                    return true;
                }
            }
            return false;
        },
        kDeadline))
        << "no fed frame from the camera that came back";
    recorder.reset();
    feed->signal(SIGTERM);
    const FeedRun run = finish(*feed);
    EXPECT_EQ(run.exitCode, 0) << seen << run.output;
}

TEST_F(FeedProcessTest, PatternFeederWaitsForTheCameraAndPushesAgainWhenItIsBack) {
    auto feed = startFeed({"--pattern"});
    ASSERT_TRUE(feed);
    std::string seen;
    ASSERT_TRUE(waitForLine(*feed, "Connected to the sink stream", &seen)) << seen;
    ASSERT_EQ(::kill(extension->pid(), SIGKILL), 0);
    ASSERT_TRUE(waitForLine(*feed, "waiting for it to come back", &seen)) << seen;

    auto again = startExtensionAgain();
    ASSERT_TRUE(again);
    ASSERT_TRUE(waitForLine(*feed, "pushing again", &seen)) << seen;
    ASSERT_NO_FATAL_FAILURE(recordTheCameraAgain());
    // The test pattern, not the camera's uniform grey placeholder.
    EXPECT_TRUE(recorder->waitUntil(
        [&](const FrameRecorder::Frames& frames) {
            for (const SampledFrame& f : frames) {
                if (f.valid &&
                    std::any_of(f.y.begin(), f.y.end(), [](std::uint8_t y) { return y != 128; })) {
                    return true;
                }
            }
            return false;
        },
        kDeadline))
        << "no test pattern from the camera that came back";
    recorder.reset();
    feed->signal(SIGTERM);
    const FeedRun run = finish(*feed);
    EXPECT_EQ(run.exitCode, 0) << seen << run.output;
    EXPECT_NE(run.output.find("done: pushed"), std::string::npos) << run.output;
    // What a person reads, without the pusher's state changes as debug lines.
    EXPECT_EQ((seen + run.output).find("orvik-feed: running"), std::string::npos)
        << seen << run.output;
}

}  // namespace
