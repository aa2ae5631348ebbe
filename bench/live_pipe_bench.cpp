// live_pipe_bench: how long a picture written into `orvik-feed --input -`
// takes to reach a capture client of the camera.
//
// The bench starts the camera extension in a runtime folder of its own,
// starts orvik-feed with a pipe as its standard input and opens the camera's
// source stream through the client library, in this process. A writer
// thread writes 1920x1080 Y4M pictures into the pipe at 30 fps on a fixed
// grid; each carries its number in black and white blocks, which survive
// the feeder's conversion. The latency of a picture is the host time at
// which the client library handed it to this process minus the time its
// write into the pipe returned (its last byte in the pipe), both
// CLOCK_MONOTONIC in this process. Each round is a new feeder; the first two
// seconds of a round are not measured.
//
//     build/release/bench/live_pipe_bench --rounds 3 --seconds 10
//         [--feed PATH]   another orvik-feed (e.g. an older build)
//         [--feed-arg A]  an argument more for orvik-feed (repeatable)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/percentiles.h"
#include "platform/cmio/client/camera_directory.h"
#include "platform/cmio/client/hardware.h"
#include "platform/media/host_clock.h"
#include "platform/media/pixel_buffer.h"
#include "platform/media/sample_buffer.h"
#include "platform/media/simple_queue.h"

extern char** environ;

namespace {

namespace cmio = platform::cmio;
namespace media = platform::media;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFps = 30;
constexpr int kBits = 24;    // the picture's number, in as many blocks
constexpr int kBlock = 32;   // pixels a side
constexpr int kRowTop = 64;  // where the row of blocks starts
// The first 60 pictures of each round (2 s at 30 fps) are written but left out of the counts and
// latencies.
constexpr int kWarmUpFrames = 2 * kFps;

// Resolves this program's own path; empty if the link cannot be read.
std::string selfPath() {
    std::error_code ignored;
    return std::filesystem::read_symlink("/proc/self/exe", ignored).string();
}

// Two levels up from the binary, e.g. build/release/bench/live_pipe_bench gives build/release.
std::string buildDir() {
    return std::filesystem::path(selfPath()).parent_path().parent_path().string();
}

// stdin comes from stdinFd, or /dev/null if it is negative; stdout is discarded; stderr goes to
// errPath (mode 0600); posix_spawnp searches PATH for a name without a slash; returns -1 on
// failure.
pid_t spawn(const std::vector<std::string>& args, int stdinFd, const std::string& errPath) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdinFd >= 0) {
        // The pipe ends are O_CLOEXEC, so only this dup2'd copy on fd 0 survives exec in the
        // child.
        posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::vector<char*> argv;
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Sends SIGTERM and reaps the process; a pid of 0 or below, as from a failed spawn, is ignored.
void stop(pid_t pid) {
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
}

struct Camera {
    cmio::CMIODeviceID device = 0;
    cmio::CMIOStreamID source = 0;
};

// Polls every 20 ms for the first camera that has both a source and a sink stream, and returns its
// id and its source stream's id.
std::optional<Camera> waitForCamera(std::chrono::seconds timeout) {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
        for (const cmio::Camera& camera : cmio::CameraDirectory::cameras()) {
            const cmio::CameraStream* source = camera.firstSourceStream();
            if (source != nullptr && camera.firstSinkStream() != nullptr) {
                return Camera{camera.id, source->id};
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

// The picture's number from its blocks: each bit a block, then the same
// bits inverted, so that the camera's grey placeholder reads as nothing.
std::optional<std::uint32_t> numberOf(const media::CVPixelBufferRef& buffer) {
    // Pictures of another size are rejected before the pixels are touched.
    if (media::CVPixelBufferGetWidth(buffer) != kWidth ||
        media::CVPixelBufferGetHeight(buffer) != kHeight) {
        return std::nullopt;
    }
    media::CVPixelBufferLockBaseAddress(buffer, media::kCVPixelBufferLock_ReadOnly);
    const auto* luma =
        static_cast<const std::uint8_t*>(media::CVPixelBufferGetBaseAddressOfPlane(buffer, 0));
    const std::size_t stride = media::CVPixelBufferGetBytesPerRowOfPlane(buffer, 0);
    // Samples each block's centre: x = index * 32 + 16 and y = 64 + 16 = 80, so bit 3 is read at x
    // = 112; luma above 128 reads as white.
    auto bitAt = [&](int index) {
        const int x = index * kBlock + kBlock / 2;
        const int y = kRowTop + kBlock / 2;
        return luma[static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x)] > 128;
    };
    std::uint32_t number = 0;
    bool valid = true;
    for (int i = 0; i < kBits && valid; ++i) {
        const bool bit = bitAt(i);
        // A bit counts only if its inverted twin reads differently; the first mismatch ends the
        // loop and gives nullopt.
        valid = bit != bitAt(kBits + i);
        // Bits are packed least significant first, e.g. blocks 0 and 2 white give 5.
        number |= (bit ? 1u : 0u) << i;
    }
    media::CVPixelBufferUnlockBaseAddress(buffer, media::kCVPixelBufferLock_ReadOnly);
    return valid ? std::optional<std::uint32_t>(number) : std::nullopt;
}

// One Y4M picture: grey, with the number's blocks (white 235 / black 16).
void drawPicture(std::vector<std::uint8_t>& picture, std::uint32_t number) {
    static const std::string marker = "FRAME\n";
    const std::size_t lumaBytes = static_cast<std::size_t>(kWidth) * kHeight;
    picture.assign(marker.size() + lumaBytes * 3 / 2, 128);
    std::memcpy(picture.data(), marker.data(), marker.size());
    std::uint8_t* luma = picture.data() + marker.size();
    for (int i = 0; i < 2 * kBits; ++i) {
        const bool bit = ((number >> (i % kBits)) & 1u) != 0;
        const std::uint8_t value = (bit != (i >= kBits)) ? 235 : 16;
        for (int y = kRowTop; y < kRowTop + kBlock; ++y) {
            std::memset(luma + static_cast<std::size_t>(y) * kWidth + i * kBlock, value, kBlock);
        }
    }
}

// Retries after EINTR and partial writes; false on any other error or a zero-byte write; with
// SIGPIPE ignored in main, a closed reader shows up here as a failed write.
bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

struct Round {
    std::vector<double> latenciesMs;
    std::uint64_t written = 0;
    std::uint64_t received = 0;
};

// Shared by the queue callback, which records arrivals, and runRound, which clears and reads them;
// only the first arrival of each number is kept, so a repeated picture keeps its first time.
class Receiver {
public:
    void arrived(std::uint32_t number, std::uint64_t at) {
        std::lock_guard lock(mutex_);
        if (arrivals_.count(number) == 0) {
            arrivals_[number] = at;
        }
    }
    std::map<std::uint32_t, std::uint64_t> arrivals() {
        std::lock_guard lock(mutex_);
        return arrivals_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        arrivals_.clear();
    }

    // Filled in main by CMIOStreamCopyBufferQueue, and read by queueAltered through the refCon.
    media::CMSimpleQueueRef queue;

private:
    std::mutex mutex_;
    std::map<std::uint32_t, std::uint64_t> arrivals_;
};

// Drains the queue and timestamps each sample as it is dequeued; samples with no readable number,
// such as placeholders or other sizes, are skipped.
void queueAltered(cmio::CMIOStreamID, void*, void* refCon) {
    auto* receiver = static_cast<Receiver*>(refCon);
    while (media::CMSampleBufferRef sample = receiver->queue->dequeue()) {
        const std::uint64_t now = media::monotonicNanoseconds();
        if (const auto number = numberOf(sample->imageBuffer())) {
            receiver->arrived(*number, now);
        }
    }
}

// Writes numbered pictures into a fresh feeder's stdin on a 30 fps grid, then stops the feeder and
// pairs each received number with its write time; returns an empty Round if the pipe or spawn
// fails.
Round runRound(const std::vector<std::string>& feed, double seconds, Receiver& receiver,
               const std::string& scratch, int round) {
    Round result;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return result;
    }
    const std::string errPath = scratch + "/feed-" + std::to_string(round) + ".err";
    // The read end is closed here once the feeder has its copy, so the feeder sees EOF when the
    // write end is closed below.
    const pid_t pid = spawn(feed, fds[0], errPath);
    ::close(fds[0]);
    if (pid < 0) {
        ::close(fds[1]);
        std::fprintf(stderr, "live_pipe_bench: cannot start %s\n", feed.front().c_str());
        return result;
    }
    // Numbers restart at 1 each round, so arrivals from the last round are cleared first.
    receiver.clear();
    std::vector<std::uint64_t> writtenAt;
    const std::string header = "YUV4MPEG2 W1920 H1080 F30:1 Ip A1:1 C420jpeg\n";
    bool ok = writeAll(fds[1], reinterpret_cast<const std::uint8_t*>(header.data()), header.size());
    std::vector<std::uint8_t> picture;
    // Measured pictures plus warm-up, e.g. 10 s gives 300 + 60 = 360.
    const auto frames = static_cast<std::uint32_t>(seconds * kFps) + kWarmUpFrames;
    timespec grid{};
    ::clock_gettime(CLOCK_MONOTONIC, &grid);
    for (std::uint32_t n = 1; ok && n <= frames; ++n) {
        drawPicture(picture, n);
        // The grid advances by 33,333,333 ns per picture from the round's start, with absolute
        // sleeps, so a slow write does not push later pictures back.
        grid.tv_nsec += 1'000'000'000 / kFps;
        if (grid.tv_nsec >= 1'000'000'000) {
            grid.tv_nsec -= 1'000'000'000;
            grid.tv_sec += 1;
        }
        ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &grid, nullptr);
        ok = writeAll(fds[1], picture.data(), picture.size());
        writtenAt.push_back(media::monotonicNanoseconds());
    }
    // The last pictures get time to come through before the feeder ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ::close(fds[1]);
    // The feeder is stopped only after the grace period and the close.
    stop(pid);
    if (!ok) {
        std::fprintf(stderr, "live_pipe_bench: the feeder stopped reading (see %s)\n",
                     errPath.c_str());
    }
    const auto arrivals = receiver.arrivals();
    result.written = writtenAt.size();
    for (const auto& [number, at] : arrivals) {
        // Only numbers past the warm-up and within those written count; e.g. arrival at
        // 5,040,000,000 ns for a write at 5,000,000,000 ns gives 40 ms.
        if (number > kWarmUpFrames && number <= writtenAt.size()) {
            result.received += 1;
            result.latenciesMs.push_back(static_cast<double>(at) / 1e6 -
                                         static_cast<double>(writtenAt[number - 1]) / 1e6);
        }
    }
    // Removes the warm-up from the written count, clamped at zero.
    result.written -= std::min<std::uint64_t>(result.written, kWarmUpFrames);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 10;
    int rounds = 3;
    std::string feedPath = buildDir() + "/tools/feed/orvik-feed";
    std::vector<std::string> feedArguments;
    // Every option needs a value; anything else prints usage and exits with status 2.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--seconds" && hasValue) {
            seconds = std::atof(argv[++i]);
        } else if (a == "--rounds" && hasValue) {
            rounds = std::atoi(argv[++i]);
        } else if (a == "--feed" && hasValue) {
            feedPath = argv[++i];
        } else if (a == "--feed-arg" && hasValue) {
            feedArguments.emplace_back(argv[++i]);
        } else {
            std::fprintf(stderr,
                         "usage: live_pipe_bench [--rounds R] [--seconds S] [--feed PATH] "
                         "[--feed-arg A]...\n");
            return 2;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    // A private scratch folder holds the runtime folder and every stderr log.
    char scratchTemplate[] = "/tmp/live-pipe-bench-XXXXXX";
    if (::mkdtemp(scratchTemplate) == nullptr) {
        std::perror("live_pipe_bench: mkdtemp");
        return 1;
    }
    const std::string scratch = scratchTemplate;
    const std::string runtime = scratch + "/cmio";
    std::filesystem::create_directories(runtime);
    // The runtime folder is made owner-only.
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    ::setenv("CMIO_RUNTIME_DIR", runtime.c_str(), 1);
    // The extension's path is taken relative to the build folder; its stdin is /dev/null.
    const pid_t extension = spawn({buildDir() + "/camera-extension/QuorvaneOrvikCamera"}, -1,
                                  scratch + "/extension.err");
    const auto camera = waitForCamera(std::chrono::seconds(20));
    if (extension < 0 || !camera) {
        std::fprintf(stderr, "live_pipe_bench: the camera extension did not come up\n");
        stop(extension);
        return 1;
    }
    Receiver receiver;
    // The receiver is passed as refCon, and the queue is stored in its own field.
    if (cmio::CMIOStreamCopyBufferQueue(camera->source, &queueAltered, &receiver,
                                        &receiver.queue) != platform::kNoErr ||
        cmio::CMIODeviceStartStream(camera->device, camera->source) != platform::kNoErr) {
        std::fprintf(stderr, "live_pipe_bench: cannot start the camera's source stream\n");
        stop(extension);
        return 1;
    }
    // "-" makes the feeder read Y4M from stdin; extra --feed-arg values follow in the order given.
    std::vector<std::string> feed = {feedPath, "--input", "-"};
    feed.insert(feed.end(), feedArguments.begin(), feedArguments.end());
    std::printf(
        "write into orvik-feed --input - -> capture client, 1920x1080 Y4M at %d fps, "
        "%g s a round\n%s\n",
        kFps, seconds, feedPath.c_str());
    std::printf("round  written  received   p50 ms   p99 ms\n");
    std::vector<double> p50s;
    std::vector<double> p99s;
    // Each round starts a new feeder against the same extension and the same open stream.
    for (int r = 1; r <= rounds; ++r) {
        const Round round = runRound(feed, seconds, receiver, scratch, r);
        const auto p = orvik::bench::percentiles(round.latenciesMs);
        std::printf("%5d  %7llu  %8llu  %7.2f  %7.2f\n", r,
                    static_cast<unsigned long long>(round.written),
                    static_cast<unsigned long long>(round.received), p.p50, p.p99);
        std::fflush(stdout);
        p50s.push_back(p.p50);
        p99s.push_back(p.p99);
    }
    // The summary is the median of the rounds' p50s and of their p99s.
    const auto p50 = orvik::bench::percentiles(p50s);
    const auto p99 = orvik::bench::percentiles(p99s);
    std::printf("median over the rounds: p50 %.2f ms, p99 %.2f ms (one frame period: %.2f ms)\n",
                p50.p50, p99.p50, 1000.0 / kFps);
    cmio::CMIODeviceStopStream(camera->device, camera->source);
    stop(extension);
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
    return 0;
}
