// orvik-capture against the real camera extension: listing, recordings that
// ffmpeg reads, snapshots, several clients at once, and every exit status.
#include <gtest/gtest.h>
#include <png.h>

#include <fcntl.h>
#include <limits.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <poll.h>

#include "platform/cmio/client/hardware.h"
#include "platform/cmio/wire/message.h"
#include "platform/cmio/wire/seqpacket_socket.h"
#include "tests/camera_process/camera_process.h"
#include "tests/camera_process/child_process.h"
#include "tests/camera_process/frame_receiver.h"

namespace {

namespace cmio = platform::cmio;
using namespace std::chrono_literals;
using orvik::test::CameraProcess;
using orvik::test::ChildProcess;
using orvik::test::ExitStatus;
using orvik::test::readFile;

constexpr std::size_t kWidth = 1920;
constexpr std::size_t kHeight = 1080;
// An NV12 frame is full-size luma plus half as many bytes of chroma: 1920 × 1080 × 3 / 2 =
// 3,110,400 bytes.
constexpr std::size_t kFrameBytes = kWidth * kHeight * 3 / 2;
// isWholeY4m compares the header with this exactly. It is 46 bytes long.
const std::string kY4mHeader = "YUV4MPEG2 W1920 H1080 F30:1 Ip A1:1 C420mpeg2\n";
const std::string kFrameMarker = "FRAME\n";

struct CaptureRun {
    ExitStatus status;
    std::string out;
    std::string err;
};

// One string per status lets an expectation both compare it and show how the child ended.
std::string describe(const ExitStatus& status) {
    return status.exited ? "exit " + std::to_string(status.code)
                         : "signal " + std::to_string(status.signal);
}

// Trailing newlines are dropped first, so "a\nb\n\n" gives "b". Text with no newline is returned
// whole.
std::string lastLine(const std::string& text) {
    std::string trimmed = text;
    while (!trimmed.empty() && trimmed.back() == '\n') {
        trimmed.pop_back();
    }
    const auto newline = trimmed.rfind('\n');
    return newline == std::string::npos ? trimmed : trimmed.substr(newline + 1);
}

// Returns the first executable candidate in PATH order, or an empty string when none is found.
// /usr/bin and /bin are searched when PATH is unset.
std::string findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        const std::string candidate = folder + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

std::size_t fileSize(const std::string& path) {
    struct stat st {};
    // A missing file counts as 0 bytes, so waits on a file that is not yet created keep polling.
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
}

// A Y4M recording: its header, whole frames, and whether anything is left
// over; `grey` tells whether every plane byte of every frame is 128.
struct Y4mFile {
    std::string header;
    std::size_t frames = 0;
    bool whole = false;
    bool grey = true;
};

const std::string& greyFrame() {
    // Built once: a whole frame of 128s that each recorded frame is compared with in one call.
    static const std::string grey(kFrameBytes, '\x80');
    return grey;
}

// The header is everything up to and including the first newline. Frames are counted only while a
// marker plus kFrameBytes still fit. Example: header, two frames and 100 stray bytes give frames 2
// and whole false. Text without a newline gives an empty header and whole false.
Y4mFile parseY4m(const std::string& text) {
    Y4mFile file;
    const auto newline = text.find('\n');
    if (newline == std::string::npos) {
        return file;
    }
    file.header = text.substr(0, newline + 1);
    std::size_t offset = newline + 1;
    while (offset + kFrameMarker.size() + kFrameBytes <= text.size() &&
           text.compare(offset, kFrameMarker.size(), kFrameMarker) == 0) {
        offset += kFrameMarker.size();
        file.grey = file.grey && text.compare(offset, kFrameBytes, greyFrame()) == 0;
        offset += kFrameBytes;
        file.frames += 1;
    }
    file.whole = offset == text.size();
    return file;
}

// The signals a process blocks, from /proc/<pid>/status.
std::uint64_t blockedSignals(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigBlk:", 0) == 0) {
            // SigBlk is a hex mask. The 7 skips "SigBlk:", and stoull skips the tab after it. A
            // process that is gone gives 0.
            return std::stoull(line.substr(7), nullptr, 16);
        }
    }
    return 0;
}

// How many sockets a process holds open.
std::size_t socketCount(pid_t pid) {
    std::size_t count = 0;
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code ignored;
        if (std::filesystem::read_symlink(entry.path(), ignored).string().rfind("socket:", 0) ==
            0) {
            count += 1;
        }
    }
    return count;
}

std::uint64_t signalBit(int signalNumber) {
    // Signal n is bit n-1 in /proc masks. For example, SIGINT (2) is bit 1, value 2.
    return std::uint64_t{1} << (signalNumber - 1);
}

// The read end of a FIFO that a child writes its standard output to. A
// thread reads it: at full speed, slowly (64 KiB every 2 ms, about a third of
// the stream's 93 MB/s), or not at all past `pauseAt` bytes until resumed.
class PipeReader {
public:
    // slow sleeps 2 ms after every read. pausing reads at full speed until pauseAt.
    enum class Pace { slow, pausing };

    PipeReader(const std::string& path, Pace pace, std::size_t pauseAt = SIZE_MAX)
        : pace_(pace), pauseAt_(pauseAt) {
        // When mkfifo or open fails, fd_ stays -1, no thread starts, and isOpen() reports it.
        if (::mkfifo(path.c_str(), 0600) == 0) {
            // Non-blocking: no writer is there yet.
            fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        }
        if (fd_ >= 0) {
            thread_ = std::thread([this] { run(); });
        }
    }
    ~PipeReader() {
        // resume() first, so a paused loop leaves its sleep. ended_ then stops the loop within one
        // 20 ms poll or 5 ms sleep.
        resume();
        ended_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    bool isOpen() const { return fd_ >= 0; }
    std::size_t received() const { return received_.load(); }
    // The pipe holds as much as it can: its writer waits for room.
    bool isFull() const {
        int queued = 0;
        const int size = ::fcntl(fd_, F_GETPIPE_SZ);
        // Full means less than PIPE_BUF bytes of room. For a 65536-byte pipe and a PIPE_BUF of
        // 4096, that is more than 61440 bytes queued.
        return ::ioctl(fd_, FIONREAD, &queued) == 0 && size > 0 && queued > size - PIPE_BUF;
    }
    void resume() { pauseAt_ = SIZE_MAX; }
    // Everything read, once the writer closed its end (false at the deadline).
    bool waitForEnd(std::chrono::milliseconds timeout) {
        return orvik::test::waitFor([&] { return writerGone_.load(); }, timeout);
    }
    std::string text() {
        std::lock_guard lock(mutex_);
        return text_;
    }

private:
    // Each read takes at most limit − received bytes, so a pausing reader stops exactly at pauseAt
    // and leaves the rest in the pipe for the writer to fill. Past the limit the loop sleeps
    // instead of polling. The 20 ms poll timeout lets ended_ be seen soon. A read of 0 means the
    // writer closed its end. A failed read is simply tried again.
    void run() {
        std::vector<char> chunk(64 * 1024);
        while (!ended_) {
            const std::size_t received = received_.load();
            const std::size_t limit = pauseAt_.load();
            pollfd ready{fd_, POLLIN, 0};
            if (received >= limit || ::poll(&ready, 1, 20) <= 0 || ready.revents == 0) {
                if (received >= limit) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                continue;
            }
            const ssize_t n = ::read(fd_, chunk.data(), std::min(chunk.size(), limit - received));
            if (n == 0) {
                writerGone_ = true;
                return;
            }
            if (n > 0) {
                std::lock_guard lock(mutex_);
                text_.append(chunk.data(), static_cast<std::size_t>(n));
                received_ += static_cast<std::size_t>(n);
            }
            if (pace_ == Pace::slow) {
                // Slower than the camera: a reader that falls behind.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
    }

    const Pace pace_;
    // Atomic because resume() runs on the test's thread. received_ is read there too, and text_ is
    // guarded by mutex_.
    std::atomic<std::size_t> pauseAt_;
    std::atomic<std::size_t> received_{0};
    std::atomic<bool> ended_{false};
    std::atomic<bool> writerGone_{false};
    int fd_ = -1;
    std::mutex mutex_;
    std::string text_;
    std::thread thread_;
};

// Whole Y4M: nothing at all (stopped before the first frame), or the header
// and whole frames.
::testing::AssertionResult isWholeY4m(const std::string& text) {
    if (text.empty()) {
        return ::testing::AssertionSuccess();
    }
    const Y4mFile file = parseY4m(text);
    if (file.header != kY4mHeader || !file.whole || !file.grey) {
        return ::testing::AssertionFailure()
               << text.size() << " bytes: header " << (file.header == kY4mHeader ? "ok" : "bad")
               << ", " << file.frames << " whole frames, whole " << file.whole;
    }
    return ::testing::AssertionSuccess();
}

class CaptureProcessTest : public ::testing::Test {
protected:
    // A failed assertion here skips the test body. device_ is the camera that the tests record
    // from.
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(camera_.start(&error)) << error;
        const auto device = camera_.waitForCamera(&error);
        ASSERT_TRUE(device) << error;
        device_ = *device;
    }

    static std::string capturePath() {
        return CameraProcess::buildPath("tools/capture/orvik-capture");
    }

    // orvik-capture with its standard output and error in <name>.out/.err.
    std::unique_ptr<ChildProcess> spawnCapture(std::vector<std::string> arguments,
                                               const std::string& name) {
        // The program path goes in front as argv[0]. result() and readFile() find the output files
        // again by the same name. A spawn that fails is recorded as a failure and returns nullptr.
        arguments.insert(arguments.begin(), capturePath());
        ChildProcess::Options options;
        options.standardOutput = camera_.scratchPath(name + ".out");
        options.standardError = camera_.scratchPath(name + ".err");
        std::string error;
        auto child = ChildProcess::spawn(arguments, options, &error);
        EXPECT_TRUE(child) << error;
        return child;
    }

    CaptureRun result(ChildProcess& child, const std::string& name,
                      std::chrono::milliseconds timeout = 60s) {
        CaptureRun run;
        const auto status = child.wait(timeout);
        EXPECT_TRUE(status) << name << " did not end in time";
        // A child that outlives the timeout is counted as a failure and killed, so the run carries
        // a signal status and no process is left behind. The output files are read only after the
        // child ended.
        run.status = status ? *status : child.kill();
        run.out = readFile(camera_.scratchPath(name + ".out"));
        run.err = readFile(camera_.scratchPath(name + ".err"));
        return run;
    }

    CaptureRun runCapture(const std::vector<std::string>& arguments,
                          const std::string& name = "capture") {
        auto child = spawnCapture(arguments, name);
        if (!child) {
            // A spawn failure gives an empty run, which describe() shows as "signal 0".
            return {};
        }
        return result(*child, name);
    }

    // Waits until the recording at `path` holds at least `frames` whole frames.
    bool waitForRecordedFrames(const std::string& path, std::size_t frames) {
        return orvik::test::waitFor(
            [&] {
                // Only the file size is checked. For three frames that is 46 + 3 × (6 + 3,110,400)
                // = 9,331,264 bytes.
                return fileSize(path) >=
                       kY4mHeader.size() + frames * (kFrameMarker.size() + kFrameBytes);
            },
            20s);
    }

    CameraProcess camera_;
    cmio::CMIODeviceID device_ = 0;
};

// The recording's summary; a constant-rate recording adds what it wrote.
const std::regex kSummary(
    R"(frames received (\d+), average fps [0-9]+\.[0-9], dropped (\d+) \(queue (\d+), camera (\d+)\), latency ms p50 -?[0-9]+\.[0-9] p99 -?[0-9]+\.[0-9](, file frames (\d+) \(repeated (\d+), dropped (\d+)\))?)");

// In a summary: file frames = received + repeated - dropped (or the limit
// cut it short, with --frames).
::testing::AssertionResult fileFramesAddUp(const std::smatch& match) {
    // Groups are numbered by position in kSummary: 1 received, 5 the optional file part, 6 file
    // frames, 7 repeated, 8 dropped from the file. Only an upper bound is checked. For example, 30
    // received, 2 repeated and 1 dropped allow up to 31 file frames.
    if (!match[5].matched) {
        return ::testing::AssertionFailure() << "no file frames in the summary";
    }
    const auto number = [&](int group) { return std::stoull(match[group].str()); };
    if (number(6) > number(1) + number(7) - number(8)) {
        return ::testing::AssertionFailure()
               << "file frames " << number(6) << " from " << number(1) << " received, " << number(7)
               << " repeated, " << number(8) << " dropped";
    }
    return ::testing::AssertionSuccess();
}

TEST_F(CaptureProcessTest, ListsTheCameraAsTableAndJson) {
    // With one camera running, the whole JSON document is known.
    CaptureRun run = runCapture({"list", "--json"});
    EXPECT_EQ(describe(run.status), "exit 0") << run.err;
    EXPECT_EQ(
        run.out,
        "[{\"uid\":\"6F3C2B1A-9D84-4E27-B5C1-0A7E3D9F2C40\",\"name\":\"Quorvane\",\"streams\":["
        "{\"name\":\"Quorvane.Video\",\"direction\":\"source\"},"
        "{\"name\":\"Quorvane.Sink\",\"direction\":\"sink\"}]}]\n");

    run = runCapture({"list"});
    EXPECT_EQ(describe(run.status), "exit 0") << run.err;
    // The table is matched by substring, below its header line. With one camera, the name column
    // is the name plus two spaces.
    EXPECT_NE(run.out.find("Quorvane  6F3C2B1A-9D84-4E27-B5C1-0A7E3D9F2C40  "
                           "Quorvane.Video (source), Quorvane.Sink (sink)\n"),
              std::string::npos)
        << run.out;
}

TEST_F(CaptureProcessTest, RecordsThirtyGreyPlaceholderFramesAsY4m) {
    const std::string path = camera_.scratchPath("out.y4m");
    // The unique id in another case, as a user may type it.
    const CaptureRun run = runCapture({"record", "--device", "6f3c2b1a-9d84-4e27-b5c1-0a7e3d9f2c40",
                                       "--frames", "30", "--output", path});
    ASSERT_EQ(describe(run.status), "exit 0") << run.err;

    const Y4mFile file = parseY4m(readFile(path));
    EXPECT_EQ(file.header, kY4mHeader);
    EXPECT_EQ(file.frames, 30u);
    EXPECT_TRUE(file.whole);
    EXPECT_TRUE(file.grey);

    std::smatch match;
    // The summary is the last line of standard error.
    const std::string summary = lastLine(run.err);
    ASSERT_TRUE(std::regex_match(summary, match, kSummary)) << run.err;
    // The limit counts the frames in the file.
    EXPECT_EQ(match[6], "30") << summary;
    EXPECT_TRUE(fileFramesAddUp(match)) << summary;
}

// Every form goes through ffmpeg's framemd5 output. Y4M carries its own size in its header, while
// raw NV12 needs the pixel format and size given.
TEST_F(CaptureProcessTest, FfmpegReadsEveryOutputForm) {
    const std::string ffmpeg = findProgram("ffmpeg");
    if (ffmpeg.empty()) {
        GTEST_SKIP() << "ffmpeg is not installed";
    }
    const struct {
        const char* name;
        std::vector<std::string> format;
        bool toStandardOutput;
        std::vector<std::string> ffmpegInput;
    } cases[] = {
        {"file.y4m", {}, false, {}},
        {"stdout.y4m", {}, true, {}},
        {"file.nv12",
         {"--format", "nv12"},
         false,
         {"-f", "rawvideo", "-pix_fmt", "nv12", "-s", "1920x1080"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Standard output goes to <name>.out.
        const std::string path =
            camera_.scratchPath(c.toStandardOutput ? std::string(c.name) + ".out" : c.name);
        std::vector<std::string> arguments = {"record",
                                              "--device",
                                              "Quorvane",
                                              "--frames",
                                              "10",
                                              "--output",
                                              c.toStandardOutput ? "-" : path};
        arguments.insert(arguments.end(), c.format.begin(), c.format.end());
        auto child = spawnCapture(arguments, c.name);
        ASSERT_TRUE(child);
        CaptureRun run = result(*child, c.name);
        ASSERT_EQ(describe(run.status), "exit 0") << run.err;
        // Raw NV12 is an exact multiple of the frame size. The Y4M header and markers leave a
        // remainder: 46 + 10 × 3,110,406 leaves 106.
        EXPECT_EQ(fileSize(path) % kFrameBytes == 0, std::string(c.name).ends_with(".nv12"));

        std::vector<std::string> command = {ffmpeg, "-nostdin", "-v", "error"};
        command.insert(command.end(), c.ffmpegInput.begin(), c.ffmpegInput.end());
        command.insert(command.end(), {"-i", path, "-f", "framemd5", "-"});
        ChildProcess::Options options;
        options.standardOutput = camera_.scratchPath("ffmpeg.out");
        options.standardError = camera_.scratchPath("ffmpeg.err");
        std::string error;
        auto reader = ChildProcess::spawn(command, options, &error);
        ASSERT_TRUE(reader) << error;
        const auto status = reader->wait(60s);
        ASSERT_TRUE(status);
        EXPECT_EQ(describe(*status), "exit 0") << readFile(camera_.scratchPath("ffmpeg.err"));

        // One line per frame; grey frames all hash alike.
        std::istringstream lines(readFile(camera_.scratchPath("ffmpeg.out")));
        std::string line;
        std::size_t frames = 0;
        std::set<std::string> hashes;
        while (std::getline(lines, line)) {
            // Lines starting with '#' are framemd5's header. The hash is the last comma-separated
            // field.
            if (line.empty() || line[0] == '#') {
                continue;
            }
            frames += 1;
            hashes.insert(line.substr(line.rfind(',') + 1));
        }
        EXPECT_EQ(frames, 10u);
        EXPECT_EQ(hashes.size(), 1u);
    }
}

TEST_F(CaptureProcessTest, SnapshotIsAGreyRgbPng) {
    const std::string path = camera_.scratchPath("shot.png");
    const CaptureRun run = runCapture({"snapshot", "--device", "Quorvane", "--output", path});
    ASSERT_EQ(describe(run.status), "exit 0") << run.err;

    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_NE(png_image_begin_read_from_file(&image, path.c_str()), 0) << image.message;
    EXPECT_EQ(image.width, kWidth);
    EXPECT_EQ(image.height, kHeight);
    EXPECT_EQ(image.format, static_cast<png_uint_32>(PNG_FORMAT_RGB));
    // Set again, so finish_read converts into RGB even when the check above failed.
    image.format = PNG_FORMAT_RGB;
    // The buffer fits the whole image, and stride 0 means the rows are packed.
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
    ASSERT_NE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr), 0)
        << image.message;
    // Video-range 128 is 130 in full-range RGB.
    const auto odd =
        std::find_if(pixels.begin(), pixels.end(), [](std::uint8_t v) { return v != 130; });
    EXPECT_EQ(odd, pixels.end()) << "byte " << (odd - pixels.begin()) << " is " << int{*odd};
}

TEST_F(CaptureProcessTest, TwoClientsAtOnceBothGetEveryFrame) {
    // Both are spawned before either is waited on, so their recordings overlap.
    auto first = spawnCapture({"record", "--device", "Quorvane", "--frames", "30", "--output",
                               camera_.scratchPath("first.y4m")},
                              "first");
    auto second = spawnCapture({"record", "--device", "Quorvane", "--frames", "30", "--output",
                                camera_.scratchPath("second.y4m")},
                               "second");
    ASSERT_TRUE(first && second);
    const CaptureRun firstRun = result(*first, "first");
    const CaptureRun secondRun = result(*second, "second");
    for (const auto& [run, name] :
         {std::pair{&firstRun, "first"}, std::pair{&secondRun, "second"}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(describe(run->status), "exit 0") << run->err;
        const Y4mFile file = parseY4m(readFile(camera_.scratchPath(std::string(name) + ".y4m")));
        EXPECT_EQ(file.frames, 30u);
        EXPECT_TRUE(file.whole);
        EXPECT_TRUE(file.grey);
    }
}

TEST_F(CaptureProcessTest, AClientKilledOutrightLeavesTheOtherServed) {
    const auto streams = orvik::test::idsProperty(device_, cmio::kCMIODevicePropertyStreams);
    ASSERT_FALSE(streams.empty());
    const std::string path = camera_.scratchPath("killed.y4m");
    // No frame limit: it records until it is killed.
    auto killed = spawnCapture({"record", "--device", "Quorvane", "--output", path}, "killed");
    ASSERT_TRUE(killed);
    orvik::test::FrameReceiver survivor(device_, streams[0]);
    ASSERT_EQ(survivor.start(), platform::kNoErr);
    ASSERT_TRUE(waitForRecordedFrames(path, 3)) << readFile(camera_.scratchPath("killed.err"));
    // Both clients have frames before the kill, so the kill lands while the stream runs.
    ASSERT_TRUE(survivor.waitForFrames(3, 10s));

    // kill() reaps the child and returns its status, which must name SIGKILL.
    EXPECT_EQ(killed->kill().signal, SIGKILL);
    const std::size_t before = survivor.frames().size();
    EXPECT_TRUE(survivor.waitForFrames(before + 30, 20s))
        << "only " << survivor.frames().size() - before << " frames after the other client died";

    // The dead client's start went with its connection: once the survivor
    // stops, the camera goes quiet.
    ASSERT_EQ(survivor.stop(), platform::kNoErr);
    EXPECT_TRUE(camera_.waitUntilQuiet(300ms, 2, 20s)) << "the camera still serves the dead client";
}

TEST_F(CaptureProcessTest, UnknownDeviceExitsWithThreeAndNamesTheCameras) {
    const CaptureRun run = runCapture({"record", "--device", "Nope", "--frames", "1", "--output",
                                       camera_.scratchPath("none.y4m")});
    EXPECT_EQ(describe(run.status), "exit 3") << run.err;
    EXPECT_NE(run.err.find("no camera named or with unique id \"Nope\"; cameras: \"Quorvane\" "
                           "(6F3C2B1A-9D84-4E27-B5C1-0A7E3D9F2C40)"),
              std::string::npos)
        << run.err;
    // fileSize gives 0 for a missing file, so either no file or an empty one passes.
    EXPECT_EQ(fileSize(camera_.scratchPath("none.y4m")), 0u);
}

TEST_F(CaptureProcessTest, BadArgumentsExitWithTwoAndTheUsage) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"bogus"},
        {"record"},
        {"record", "--device"},
        {"record", "--device", "Quorvane", "--frames", "0"},
        {"record", "--device", "Quorvane", "--frames", "10", "--seconds", "1"},
        {"record", "--device", "Quorvane", "--format", "mp4"},
        {"snapshot", "--device", "Quorvane"},
        {"list", "--frames", "3"},
    };
    for (const auto& arguments : cases) {
        const CaptureRun run = runCapture(arguments);
        std::string shown;
        for (const auto& a : arguments) {
            shown += " " + a;
        }
        EXPECT_EQ(describe(run.status), "exit 2") << shown << "\n" << run.err;
        EXPECT_NE(run.err.find("usage: orvik-capture"), std::string::npos) << shown;
        // Refused arguments write nothing to standard output.
        EXPECT_TRUE(run.out.empty()) << shown;
    }
}

TEST_F(CaptureProcessTest, CameraThatEndsWhileRecordingExitsWithFourAndAWholeFile) {
    const std::string path = camera_.scratchPath("cut.y4m");
    // No frame limit: only the camera's end stops it.
    auto recording = spawnCapture({"record", "--device", "Quorvane", "--output", path}, "cut");
    ASSERT_TRUE(recording);
    ASSERT_TRUE(waitForRecordedFrames(path, 3)) << readFile(camera_.scratchPath("cut.err"));
    // The camera is killed with frames already on disk, so the file must keep at least those 3
    // whole frames.
    camera_.kill();

    const CaptureRun run = result(*recording, "cut", 20s);
    EXPECT_EQ(describe(run.status), "exit 4") << run.err;
    EXPECT_NE(run.err.find("camera \"Quorvane\" vanished while recording"), std::string::npos)
        << run.err;
    EXPECT_TRUE(std::regex_match(lastLine(run.err), kSummary)) << run.err;
    const Y4mFile file = parseY4m(readFile(path));
    EXPECT_GE(file.frames, 3u);
    EXPECT_TRUE(file.whole);
}

TEST_F(CaptureProcessTest, SigintOrSigtermEndsTheRecordingWithAWholeFile) {
    for (const int signalNumber : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signalNumber);
        const std::string name = "stopped-" + std::to_string(signalNumber);
        const std::string path = camera_.scratchPath(name + ".y4m");
        auto recording = spawnCapture({"record", "--device", "Quorvane", "--output", path}, name);
        ASSERT_TRUE(recording);
        ASSERT_TRUE(waitForRecordedFrames(path, 3)) << readFile(camera_.scratchPath(name + ".err"));
        ASSERT_TRUE(recording->sendSignal(signalNumber));

        const CaptureRun run = result(*recording, name, 60s);
        EXPECT_EQ(describe(run.status), "exit 0") << run.err;
        std::smatch match;
        const std::string summary = lastLine(run.err);
        ASSERT_TRUE(std::regex_match(summary, match, kSummary)) << run.err;
        const Y4mFile file = parseY4m(readFile(path));
        EXPECT_TRUE(file.whole);
        EXPECT_TRUE(file.grey);
        // Group 6 must be exactly the number of frames in the file.
        EXPECT_EQ(std::to_string(file.frames), match[6].str());
        EXPECT_TRUE(fileFramesAddUp(match)) << summary;
    }
    // Both recordings stopped their stream on the way out.
    EXPECT_TRUE(camera_.waitUntilQuiet(300ms, 2, 20s));
}

// The first SIGINT or SIGTERM ends a recording wherever it is, with whole
// frames only: while a reader slower than the camera keeps the queue full
// (between the frames of a burst), while a write waits for a reader that
// takes nothing, at once after start, and while the camera does not answer
// (it is stopped, during the recording or before it answered the first
// request). A SIGINT inherited as ignored stays ignored; SIGTERM stops all
// the same. A camera that does not answer keeps the client library waiting
// far longer than this test waits for the end.
TEST_F(CaptureProcessTest, AStopEndsTheRecordingWhereverItIs) {
    enum class Where {
        slowReader,
        readerTakesNothing,
        atStart,
        cameraStopped,
        cameraStoppedBeforeStart,
        inheritedIgnore
    };
    // 46 + 6 + 3,110,400 = 3,110,452 bytes. A pausing reader with this limit takes the first frame
    // and nothing of the second.
    const std::size_t headerAndOneFrame = kY4mHeader.size() + kFrameMarker.size() + kFrameBytes;
    // Lets the camera go on however the row ends.
    struct Resume {
        pid_t camera = -1;
        // SIGCONT when a row leaves early through a failed assertion, so the camera is not left
        // stopped.
        ~Resume() {
            if (camera > 0) {
                ::kill(camera, SIGCONT);
            }
        }
    };
    for (const Where where :
         {Where::inheritedIgnore, Where::slowReader, Where::readerTakesNothing, Where::atStart,
          Where::cameraStopped, Where::cameraStoppedBeforeStart}) {
        for (const int signalNumber : {SIGINT, SIGTERM}) {
            const std::string name = "where-" + std::to_string(static_cast<int>(where)) + "-" +
                                     std::to_string(signalNumber);
            SCOPED_TRACE(name);
            const std::string path = camera_.scratchPath(name + ".y4m");
            std::unique_ptr<PipeReader> reader;
            std::vector<std::string> arguments = {"record", "--device", "Quorvane", "--output"};
            if (where == Where::slowReader || where == Where::readerTakesNothing) {
                // The FIFO is the output path, and its read end opens before the spawn. The
                // child's standard output, opened on it, therefore finds a reader already there.
                reader = std::make_unique<PipeReader>(
                    path,
                    where == Where::slowReader ? PipeReader::Pace::slow : PipeReader::Pace::pausing,
                    where == Where::slowReader ? SIZE_MAX : headerAndOneFrame);
                ASSERT_TRUE(reader->isOpen());
                arguments.push_back("-");
            } else {
                arguments.push_back(path);
            }

            Resume resume;
            std::unique_ptr<ChildProcess> recording;
            if (where == Where::inheritedIgnore) {
                // As a shell starts a background job: the signal ignored
                // across exec (the test's children start with defaults).
                ChildProcess::Options options;
                options.standardOutput = camera_.scratchPath(name + ".out");
                options.standardError = camera_.scratchPath(name + ".err");
                std::string command =
                    std::string("trap '' ") + (signalNumber == SIGINT ? "INT" : "TERM") + "; exec";
                arguments.insert(arguments.begin(), capturePath());
                for (const std::string& argument : arguments) {
                    command += " '" + argument + "'";
                }
                std::string error;
                recording = ChildProcess::spawn({"/bin/sh", "-c", command}, options, &error);
                ASSERT_TRUE(recording) << error;
                // SIGINT in its first moments too, once it runs as itself (a
                // SIGTERM that came after main began would stop it).
                const std::string exe = "/proc/" + std::to_string(recording->pid()) + "/exe";
                // /proc/<pid>/exe names the program once exec is done, so the signal reaches the
                // recorder and not the shell.
                ASSERT_TRUE(orvik::test::waitFor(
                    [&] {
                        std::error_code ignored;
                        return std::filesystem::read_symlink(exe, ignored).filename() ==
                               "orvik-capture";
                    },
                    30s));
                if (signalNumber == SIGINT) {
                    ASSERT_TRUE(recording->sendSignal(signalNumber));
                }
            } else {
                // Standard output is the FIFO for the reader rows.
                ChildProcess::Options options;
                options.standardOutput = reader ? path : camera_.scratchPath(name + ".out");
                options.standardError = camera_.scratchPath(name + ".err");
                std::string error;
                arguments.insert(arguments.begin(), capturePath());
                if (where == Where::cameraStopped || where == Where::cameraStoppedBeforeStart) {
                    // An hour: only a stop that does not wait for the camera
                    // ends the recording in time.
                    arguments.insert(arguments.begin(),
                                     {"/usr/bin/env", "CMIO_REQUEST_TIMEOUT_MS=3600000"});
                }
                if (where == Where::cameraStoppedBeforeStart) {
                    resume.camera = camera_.pid();
                    // Stopped before the spawn, so the client's first request gets no answer.
                    ASSERT_EQ(::kill(camera_.pid(), SIGSTOP), 0);
                }
                recording = ChildProcess::spawn(arguments, options, &error);
                ASSERT_TRUE(recording) << error;
            }
            const std::string errPath = camera_.scratchPath(name + ".err");

            switch (where) {
                case Where::slowReader:
                    ASSERT_TRUE(orvik::test::waitFor(
                        [&] { return reader->received() >= kY4mHeader.size() + 2 * kFrameBytes; },
                        30s))
                        << readFile(errPath);
                    break;
                case Where::readerTakesNothing:
                    ASSERT_TRUE(orvik::test::waitFor(
                        [&] { return reader->received() >= headerAndOneFrame && reader->isFull(); },
                        30s))
                        << readFile(errPath);
                    break;
                case Where::atStart:
                    // The earliest moment: main has blocked the stop signals.
                    ASSERT_TRUE(orvik::test::waitFor(
                        [&] {
                            return (blockedSignals(recording->pid()) & signalBit(signalNumber)) !=
                                       0 ||
                                   recording->hasEnded();
                        },
                        30s));
                    break;
                case Where::cameraStopped:
                    ASSERT_TRUE(waitForRecordedFrames(path, 3)) << readFile(errPath);
                    resume.camera = camera_.pid();
                    ASSERT_EQ(::kill(camera_.pid(), SIGSTOP), 0);
                    break;
                case Where::cameraStoppedBeforeStart:
                    // It greets the camera: its first request waits for an
                    // answer.
                    ASSERT_TRUE(orvik::test::waitFor(
                        [&] { return socketCount(recording->pid()) > 0 || recording->hasEnded(); },
                        30s));
                    break;
                case Where::inheritedIgnore:
                    ASSERT_TRUE(waitForRecordedFrames(path, 3)) << readFile(errPath);
                    break;
            }
            ASSERT_TRUE(recording->sendSignal(signalNumber));

            if (where == Where::inheritedIgnore && signalNumber == SIGINT) {
                // Still recording: five more frames, or the end.
                const std::size_t frameSize = kFrameMarker.size() + kFrameBytes;
                const std::size_t size = fileSize(path);
                ASSERT_TRUE(orvik::test::waitFor(
                    [&] { return recording->hasEnded() || fileSize(path) >= size + 5 * frameSize; },
                    30s));
                ASSERT_FALSE(recording->hasEnded()) << "an inherited ignore of SIGINT was undone";
                ASSERT_TRUE(recording->sendSignal(SIGTERM));
            }

            const CaptureRun run = result(*recording, name, 60s);
            if (resume.camera > 0) {
                // It ended while the camera still did not answer.
                ::kill(camera_.pid(), SIGCONT);
                resume.camera = -1;
            }
            if (where == Where::cameraStoppedBeforeStart) {
                EXPECT_EQ(describe(run.status), "exit 0") << run.err;
                EXPECT_NE(run.err.find("stopped without waiting for the camera"), std::string::npos)
                    << run.err;
                // No header either, since no frame came. readFile also gives "" for a missing
                // file.
                EXPECT_EQ(readFile(path), "");
                continue;
            }
            std::string output;
            if (reader) {
                // Let the reader take the rest, then wait for the writer to close, so the text is
                // complete.
                reader->resume();
                ASSERT_TRUE(reader->waitForEnd(60s));
                output = reader->text();
            } else {
                output = readFile(path);
            }
            if (where == Where::readerTakesNothing && describe(run.status) == "exit 1") {
                // Only a frame the reader never took is cut, and it says so.
                EXPECT_NE(run.err.find("after the stop; the last frame is cut short"),
                          std::string::npos)
                    << run.err;
                const Y4mFile file = parseY4m(output);
                EXPECT_EQ(file.header, kY4mHeader);
                EXPECT_GE(file.frames, 1u);
                // Past the whole frames, less than one marker plus frame may remain. For example,
                // one frame plus 1,000 bytes leaves 1,000, below 3,110,406.
                EXPECT_LT(output.size() - kY4mHeader.size() -
                              file.frames * (kFrameMarker.size() + kFrameBytes),
                          kFrameMarker.size() + kFrameBytes);
                continue;
            }
            EXPECT_EQ(describe(run.status), "exit 0") << run.err;
            EXPECT_TRUE(isWholeY4m(output));
            // A stop at start may come before the first frame, which leaves an empty file.
            if (where != Where::atStart) {
                EXPECT_GE(parseY4m(output).frames, 1u);
            }
        }
    }
    // Every recording's stream ended with it.
    EXPECT_TRUE(camera_.waitUntilQuiet(300ms, 2, 20s));
}

// A recording whose process stops reading (here: stopped outright) is cut
// off by the camera; once it runs again it says so, with its own exit
// status, and leaves a whole file.
class CaptureDroppedTest : public CaptureProcessTest {
protected:
    void SetUp() override {
        // The extension's log then tells when it dropped the client.
        ::setenv("ORVIK_LOG", "service", 1);
        CaptureProcessTest::SetUp();
    }
    // Unset, so later tests start the camera without it.
    void TearDown() override { ::unsetenv("ORVIK_LOG"); }
};

TEST_F(CaptureDroppedTest, StoppedClientIsDroppedAndSaysWhyWithFive) {
    const std::string path = camera_.scratchPath("stopped.y4m");
    auto recording = spawnCapture({"record", "--device", "Quorvane", "--output", path}, "stopped");
    ASSERT_TRUE(recording);
    ASSERT_TRUE(waitForRecordedFrames(path, 3)) << readFile(camera_.scratchPath("stopped.err"));
    // A stopped process reads nothing, so its queue fills.
    ASSERT_TRUE(recording->sendSignal(SIGSTOP));
    const bool dropped = orvik::test::waitFor(
        [&] { return camera_.log().find("stopped reading frames") != std::string::npos; }, 60s);
    // Resumed before dropped is checked, so a failed wait does not leave the recorder stopped.
    ASSERT_TRUE(recording->sendSignal(SIGCONT));
    ASSERT_TRUE(dropped) << camera_.log();

    const CaptureRun run = result(*recording, "stopped", 60s);
    EXPECT_EQ(describe(run.status), "exit 5") << run.err << "\nthe camera's log:\n"
                                              << camera_.log();
    EXPECT_NE(run.err.find("camera \"Quorvane\" dropped this client because it stopped reading "
                           "frames while recording"),
              std::string::npos)
        << run.err;
    EXPECT_TRUE(std::regex_match(lastLine(run.err), kSummary)) << run.err;
    EXPECT_TRUE(parseY4m(readFile(path)).whole);
}

// Connections that said hello, each holding one of the camera's places.
class FillerClients {
public:
    // Connects until the camera refuses one; the number that got in.
    std::size_t fill(const std::string& socketPath) {
        // Each connection sends hello with the protocol version and waits up to 20 s for a reply
        // whose first field is the status. The first refusal, send failure or silence ends the
        // loop. The sockets stay open in clients_, so their places are held until the object is
        // dropped.
        for (;;) {
            platform::UniqueFD fd;
            if (cmio::wire::SeqpacketSocket::connect(socketPath, &fd) != platform::kNoErr) {
                return clients_.size();
            }
            auto socket = std::make_unique<cmio::wire::SeqpacketSocket>(std::move(fd));
            cmio::wire::MessageWriter hello(cmio::wire::MessageType::hello, 1);
            hello.u32(cmio::wire::kProtocolVersion).string("filler");
            if (socket->sendMessage(hello, cmio::wire::Wait::ifSocketBlocks) !=
                cmio::wire::IoResult::ok) {
                return clients_.size();
            }
            pollfd ready{socket->fd(), POLLIN, 0};
            cmio::wire::Message reply;
            if (::poll(&ready, 1, 20000) != 1 ||
                socket->receiveMessage(&reply) != cmio::wire::IoResult::ok) {
                return clients_.size();
            }
            cmio::wire::MessageReader r(reply);
            if (r.i32() != platform::kNoErr) {
                return clients_.size();
            }
            clients_.push_back(std::move(socket));
        }
    }

private:
    std::vector<std::unique_ptr<cmio::wire::SeqpacketSocket>> clients_;
};

TEST_F(CaptureProcessTest, ClientRefusedByAFullCameraSaysWhy) {
    FillerClients fillers;
    std::string socketPath;  // the camera extension's, the only one there
    // The last .sock entry is used. The test expects only one provider.
    for (const auto& entry :
         std::filesystem::directory_iterator(camera_.runtimeDirectory() + "/providers")) {
        if (entry.path().extension() == ".sock") {
            socketPath = entry.path().string();
        }
    }
    ASSERT_FALSE(socketPath.empty());
    // This process's own connection holds one place too.
    ASSERT_GT(fillers.fill(socketPath), 0u);
    // The camera's stated limit is 64 clients.
    const std::string why = "the camera at " + socketPath +
                            " refused this client: the camera serves 64 clients already; try "
                            "again once one of them has ended";

    CaptureRun run = runCapture({"list"}, "list");
    // Listing still ends with 0 when refused. The refusal shows only on standard error.
    EXPECT_EQ(describe(run.status), "exit 0") << run.err;
    EXPECT_NE(run.err.find(why), std::string::npos) << run.err;

    run = runCapture({"record", "--device", "Quorvane", "--frames", "1", "--output",
                      camera_.scratchPath("refused.y4m")},
                     "refused");
    // A refused recording finds no camera and ends with 3.
    EXPECT_EQ(describe(run.status), "exit 3") << run.err;
    EXPECT_NE(run.err.find(why), std::string::npos) << run.err;
}

// Without a camera running at first.
class CaptureWithoutCameraTest : public ::testing::Test {
protected:
    CameraProcess camera_;
};

TEST_F(CaptureWithoutCameraTest, NoCameraAtAllExitsWithThree) {
    ChildProcess::Options options;
    options.standardError = camera_.scratchPath("capture.err");
    options.standardOutput = camera_.scratchPath("capture.out");
    std::string error;
    auto child =
        ChildProcess::spawn({CameraProcess::buildPath("tools/capture/orvik-capture"), "snapshot",
                             "--device", "Quorvane", "--output", camera_.scratchPath("a.png")},
                            options, &error);
    ASSERT_TRUE(child) << error;
    const auto status = child->wait(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(describe(*status), "exit 3");
    // With no camera, the message says so in place of a camera list.
    EXPECT_NE(readFile(camera_.scratchPath("capture.err")).find("; cameras: none"),
              std::string::npos);
}

TEST_F(CaptureWithoutCameraTest, WaitsForTheCameraToAppear) {
    ChildProcess::Options options;
    options.standardError = camera_.scratchPath("capture.err");
    options.standardOutput = camera_.scratchPath("capture.out");
    const std::string path = camera_.scratchPath("late.y4m");
    std::string error;
    auto child = ChildProcess::spawn(
        {CameraProcess::buildPath("tools/capture/orvik-capture"), "record", "--device", "Quorvane",
         "--frames", "5", "--wait", "60", "--output", path},
        options, &error);
    ASSERT_TRUE(child) << error;
    // Started after the client, which must still be waiting.
    EXPECT_FALSE(child->wait(300ms)) << readFile(camera_.scratchPath("capture.err"));
    ASSERT_TRUE(camera_.start(&error)) << error;

    const auto status = child->wait(60s);
    ASSERT_TRUE(status);
    EXPECT_EQ(describe(*status), "exit 0") << readFile(camera_.scratchPath("capture.err"));
    const Y4mFile file = parseY4m(readFile(path));
    EXPECT_EQ(file.frames, 5u);
    EXPECT_TRUE(file.whole);
}

}  // namespace
