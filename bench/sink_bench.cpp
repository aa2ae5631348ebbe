// The sink path end to end, with real processes: a feeder (this program,
// through the client library) pushes 1080p frames at 30 fps into the camera
// extension's sink, which forwards them to 1 or 4 capture clients (this
// program plus children of it). Prints, per configuration:
//
//   - latency from the feeder's enqueue to a capture client's dequeue (p50,
//     p99): the feeder writes its CLOCK_MONOTONIC enqueue time into the first
//     8 luma bytes, the client reads it back on arrival;
//   - the extension's CPU time (utime + stime from /proc/<pid>/stat) per frame
//     it forwarded (the camera's scheduled-output notices count them);
//   - frames the feeder skipped because the sink queue still held a frame,
//     scaled to a minute;
//   - whether the pixels a client sees are the feeder's own memory (the inode
//     of the memfd behind each received buffer against the feeder's pool), and,
//     when strace is installed, the bytes the extension moved through its
//     sockets per frame.
//
//   sink_bench [--seconds S] [--clients N,...] [--no-strace] [--strace-only]
//              [--extension PATH]
//
// Not a Google Benchmark program: the figures come from whole processes over
// wall-clock seconds, not from a loop this process times.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/percentiles.h"
#include "bench/process_cpu.h"
#include "platform/cmio/client/hardware.h"
#include "platform/media/host_clock.h"
#include "platform/media/pixel_buffer_pool.h"
#include "platform/media/sample_buffer.h"
#include "platform/media/simple_queue.h"
#include "shared/orvik_config.h"

// The environment handed to posix_spawn, so the extension and capture children inherit the
// CMIO_RUNTIME_DIR that makeRuntime set with setenv.
extern char** environ;

namespace {

namespace cmio = platform::cmio;
namespace media = platform::media;
using Clock = std::chrono::steady_clock;
using orvik::bench::contextSwitches;
using orvik::bench::Percentiles;
using orvik::bench::percentiles;
using orvik::bench::Switches;

// Second word of the 16-byte stamp the feeder writes at the start of the luma plane;
// Receiver::take treats any frame lacking it as a placeholder, not a latency sample.
constexpr std::uint64_t kStampMagic = 0x4843544942524f53ull;  // marks a stamped frame
// Feeder tick rate; it is also the length in ticks of the one-second warm-up in runConfiguration
// and in measureWireBytes.
constexpr double kFps = 30.0;

// ---- small process helpers ----

struct Child {
    // Stays -1 when there is no process, so finish only signals and reaps a positive pid.
    pid_t pid = -1;
    int in = -1;   // its standard input (closing it asks a capture child to finish)
    int out = -1;  // its standard output
};

// Runs args[0] as a path (posix_spawn does no PATH search) with args as argv, stdin and stdout on
// fresh pipes and stderr appended to stderrPath, and returns the parent's pipe ends; any failure
// exits the whole program.
Child spawn(const std::vector<std::string>& args, const std::string& stderrPath) {
    int inPipe[2];
    int outPipe[2];
    // O_CLOEXEC keeps every parent-side end out of this and later children, so a later child
    // cannot hold an earlier child's stdin open and stop it from seeing end of file; dup2 gives
    // this child plain copies as fds 0 and 1.
    if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    // Several children append to the same log; the 0600 mode only applies when the file is
    // created.
    posix_spawn_file_actions_addopen(&actions, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    std::vector<char*> argv;
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    Child child;
    if (::posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "sink_bench: cannot start %s\n", args[0].c_str());
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    // The parent closed the child's ends just above, so the child sees end of file on stdin as
    // soon as child.in is closed, which is how captureChild knows to report.
    child.in = inPipe[1];
    child.out = outPipe[0];
    return child;
}

// Reads one byte at a time until a newline, end of file, an error or the deadline, so nothing past
// the newline is consumed; the newline is dropped, and on timeout the partial or empty line read
// so far is returned.
std::string readLine(int fd, int timeoutMs) {
    std::string line;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // Waits only for what is left of the deadline, clamped at zero; a timeout or poll error
        // ends the read.
        if (::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0))) <= 0) {
            break;
        }
        char c;
        if (::read(fd, &c, 1) != 1) {
            break;
        }
        if (c == '\n') {
            return line;
        }
        line.push_back(c);
    }
    return line;
}

// Closes both pipes first (closing stdin asks a capture child to print its result), then sends
// SIGTERM and blocks in waitpid until the child exits; each field is reset to -1, so a second call
// does nothing.
void finish(Child& child) {
    if (child.in >= 0) {
        ::close(child.in);
        child.in = -1;
    }
    if (child.out >= 0) {
        ::close(child.out);
        child.out = -1;
    }
    if (child.pid > 0) {
        ::kill(child.pid, SIGTERM);
        int status;
        ::waitpid(child.pid, &status, 0);
        child.pid = -1;
    }
}

// utime + stime of a process in nanoseconds.
// Context switches of every thread of a process (voluntary + involuntary,
// from /proc/<pid>/task/*/status): each voluntary one is a wake-up.
std::uint64_t cpuNanoseconds(pid_t pid) {
    // At most 1024 bytes of /proc/<pid>/stat are read; resize trims the text to what fread
    // returned.
    std::string text(1024, '\0');
    std::FILE* in = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    // A process that has gone or cannot be read counts as zero CPU time.
    if (in == nullptr) {
        return 0;
    }
    text.resize(std::fread(text.data(), 1, text.size(), in));
    std::fclose(in);
    // The command name is in parentheses and may itself hold spaces or ')', so fields are counted
    // from the last ')'; paren + 2 skips it and the space after it.
    const auto paren = text.rfind(')');
    if (paren == std::string::npos) {
        return 0;
    }
    std::istringstream fields(text.substr(paren + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    // Fields after the command: state is field 3; utime 14, stime 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) {
            utime = std::stoull(field);
        } else if (i == 15) {
            stime = std::stoull(field);
        }
    }
    // Clock ticks to nanoseconds: at 100 ticks per second one tick is 10,000,000 ns, so utime 30
    // plus stime 12 gives 420,000,000 ns; resolution is therefore one tick.
    const double tick = 1e9 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    return static_cast<std::uint64_t>(static_cast<double>(utime + stime) * tick);
}

// Inode of the file behind fd, or 0 when fstat fails; the same memfd seen in two processes has the
// same inode, which is how shared pixels are recognised.
std::uint64_t inodeOf(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

// ---- the camera as the client library sees it ----

struct Camera {
    // Zero means not found; findCamera only returns a Camera whose source and sink are both
    // nonzero.
    cmio::CMIODeviceID device = 0;
    cmio::CMIOStreamID source = 0;
    cmio::CMIOStreamID sink = 0;
};

// Reads an ID-array property in two calls, size then data; an error or a zero size gives an empty
// list, and the result is trimmed to the bytes the second call reports as used.
std::vector<cmio::CMIOObjectID> ids(cmio::CMIOObjectID object, cmio::CMIOObjectPropertySelector s) {
    const cmio::CMIOObjectPropertyAddress a{s, cmio::kCMIOObjectPropertyScopeGlobal,
                                            cmio::kCMIOObjectPropertyElementMain};
    std::uint32_t size = 0;
    if (cmio::CMIOObjectGetPropertyDataSize(object, &a, 0, nullptr, &size) != platform::kNoErr ||
        size == 0) {
        return {};
    }
    std::vector<cmio::CMIOObjectID> out(size / sizeof(cmio::CMIOObjectID));
    std::uint32_t used = 0;
    cmio::CMIOObjectGetPropertyData(object, &a, 0, nullptr, size, &used, out.data());
    out.resize(used / sizeof(cmio::CMIOObjectID));
    return out;
}

// Returns the first device having a stream of direction 0 (taken as source) and a stream of any
// other direction (taken as sink); when a device lists several of one kind, the last one wins.
std::optional<Camera> findCamera() {
    for (cmio::CMIODeviceID device :
         ids(cmio::kCMIOObjectSystemObject, cmio::kCMIOHardwarePropertyDevices)) {
        Camera camera;
        camera.device = device;
        for (cmio::CMIOStreamID stream : ids(device, cmio::kCMIODevicePropertyStreams)) {
            const cmio::CMIOObjectPropertyAddress a{cmio::kCMIOStreamPropertyDirection,
                                                    cmio::kCMIOObjectPropertyScopeGlobal,
                                                    cmio::kCMIOObjectPropertyElementMain};
            // Starts at a value other than 0, so a stream is only taken as the source when the
            // call writes 0.
            std::uint32_t direction = 2;
            std::uint32_t used = 0;
            cmio::CMIOObjectGetPropertyData(stream, &a, 0, nullptr, sizeof direction, &used,
                                            &direction);
            (direction == 0 ? camera.source : camera.sink) = stream;
        }
        if (camera.source != 0 && camera.sink != 0) {
            return camera;
        }
    }
    return std::nullopt;
}

// Polls every 10 ms, since the extension may not have registered its device yet; gives up with
// nullopt after `seconds`.
std::optional<Camera> waitForCamera(int seconds) {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < deadline) {
        if (auto camera = findCamera()) {
            return camera;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

// ---- capture client ----

// Takes frames off the source stream's queue on the library's thread, notes
// the latency of stamped ones and which memory they live in, drops them at once.
class Receiver {
public:
    // The queue-altered callback gets this object as refCon, so the destructor has to clear that
    // registration before the object goes.
    explicit Receiver(const Camera& camera) : camera_(camera) {
        cmio::CMIOStreamCopyBufferQueue(camera.source, &Receiver::altered, this, &queue_);
    }
    // Stops the stream first, so no new frames arrive, then re-registers with a null callback so
    // the library keeps no pointer to this, then drains what is still queued.
    ~Receiver() {
        cmio::CMIODeviceStopStream(camera_.device, camera_.source);
        media::CMSimpleQueueRef ignored;
        cmio::CMIOStreamCopyBufferQueue(camera_.source, nullptr, nullptr, &ignored);
        while (media::CMSimpleQueueDequeue(queue_)) {
        }
    }
    bool start() {
        return cmio::CMIODeviceStartStream(camera_.device, camera_.source) == platform::kNoErr;
    }

    // Starts the measured window by dropping everything noted during the warm-up.
    void reset() {
        std::lock_guard lock(mutex_);
        latencies_.clear();
        inodes_.clear();
        placeholders_ = 0;
    }
    // Getters return copies under the lock, since take runs on the library's thread.
    std::vector<double> latencies() const {
        std::lock_guard lock(mutex_);
        return latencies_;
    }
    std::vector<std::uint64_t> inodes() const {
        std::lock_guard lock(mutex_);
        return inodes_;
    }
    std::uint64_t placeholders() const {
        std::lock_guard lock(mutex_);
        return placeholders_;
    }

private:
    // Static trampoline for the C-style callback: refCon is the Receiver registered in the
    // constructor.
    static void altered(cmio::CMIOStreamID, void*, void* refCon) {
        static_cast<Receiver*>(refCon)->take();
    }
    // Loops until the queue is empty rather than taking one frame per notice.
    void take() {
        while (media::CMSampleBufferRef sample = media::CMSimpleQueueDequeue(queue_)) {
            // Arrival time is read before locking and copying the pixels, so this side's mapping
            // work is not part of the latency.
            const std::uint64_t now = media::monotonicNanoseconds();
            const media::CVPixelBufferRef image = media::CMSampleBufferGetImageBuffer(sample);
            // A frame without an image, or one that cannot be locked, is skipped without being
            // counted at all.
            if (!image || media::CVPixelBufferLockBaseAddress(
                              image, media::kCVPixelBufferLock_ReadOnly) != platform::kNoErr) {
                continue;
            }
            // stamp[0] is the feeder's monotonic enqueue time in nanoseconds and stamp[1] the
            // marker; both processes read the same CLOCK_MONOTONIC, so the difference is
            // meaningful across processes.
            std::uint64_t stamp[2];
            std::memcpy(stamp, media::CVPixelBufferGetBaseAddressOfPlane(image, 0), sizeof stamp);
            media::CVPixelBufferUnlockBaseAddress(image, media::kCVPixelBufferLock_ReadOnly);
            std::lock_guard lock(mutex_);
            // Frames the feeder never stamped, or stamped later than now, count as placeholders;
            // the second test also keeps now - stamp[0] from wrapping around as an unsigned value.
            if (stamp[1] != kStampMagic || stamp[0] > now) {
                placeholders_ += 1;
                continue;
            }
            // Latency in milliseconds: a stamp of 1,000,000 ns read at 3,500,000 ns gives 2.5.
            latencies_.push_back(static_cast<double>(now - stamp[0]) / 1e6);
            // Recorded only for stamped frames, so inodes_ and latencies_ always have the same
            // length.
            inodes_.push_back(inodeOf(image->region()->fd()));
        }
    }

    Camera camera_;
    // Filled in by CMIOStreamCopyBufferQueue; take and the destructor drain it.
    media::CMSimpleQueueRef queue_;
    // Mutable so the const getters can lock it.
    mutable std::mutex mutex_;
    std::vector<double> latencies_;
    std::vector<std::uint64_t> inodes_;
    std::uint64_t placeholders_ = 0;
};

// `sink_bench --capture-child`: one more capture client. Prints "ready", then
// at end of standard input "frames N p50 X p99 Y".
int captureChild() {
    // The parent has already started the extension; the child connects on its own and waits up to
    // 10 s for the device.
    const auto camera = waitForCamera(10);
    if (!camera) {
        std::printf("no camera\n");
        return 1;
    }
    Receiver receiver(*camera);
    if (!receiver.start()) {
        std::printf("cannot start\n");
        return 1;
    }
    // runConfiguration waits for exactly this line before spawning the next child; stdout is a
    // pipe, so it is fully buffered and must be flushed.
    std::printf("ready\n");
    std::fflush(stdout);
    char c;
    // Blocks on stdin: each 'r' restarts the window, other bytes are ignored, and end of file (the
    // parent closed child.in) ends the loop.
    while (::read(0, &c, 1) > 0) {
        if (c == 'r') {
            receiver.reset();  // the measured window starts
        }
    }
    const auto latencies = receiver.latencies();
    const Percentiles p = percentiles(latencies);
    // The parent reads only this single line and prints it as it stands.
    std::printf("frames %zu p50 %.2f p99 %.2f\n", latencies.size(), p.p50, p.p99);
    std::fflush(stdout);
    return 0;
}

// ---- feeder ----

class Feeder {
public:
    explicit Feeder(const Camera& camera)
        : camera_(camera), pool_(OrvikConfig::makePixelBufferPool()) {
        // The alteration callback does nothing: the feeder only checks the queue's fill level on
        // each tick.
        cmio::CMIOStreamCopyBufferQueue(
            camera.sink, [](cmio::CMIOStreamID, void*, void*) {}, nullptr, &queue_);
        // One format description, made once and reused for every sample.
        media::CMVideoFormatDescriptionCreate(OrvikConfig::pixelFormat, OrvikConfig::width,
                                              OrvikConfig::height, nullptr, &format_);
        // Keeps the latest sequence number the camera reports; callers subtract two readings to
        // count the frames forwarded between them.
        cmio::CMIOStreamSetScheduledOutputHandler(
            camera.sink, [this](std::uint64_t sequence, std::uint64_t) { notices_ = sequence; });
    }
    // The handler captures this, so it is removed before anything else is torn down.
    ~Feeder() {
        cmio::CMIOStreamSetScheduledOutputHandler(camera_.sink, nullptr);
        cmio::CMIODeviceStopStream(camera_.device, camera_.sink);
        while (media::CMSimpleQueueDequeue(queue_)) {
        }
    }
    bool start() {
        return cmio::CMIODeviceStartStream(camera_.device, camera_.sink) == platform::kNoErr;
    }

    // One frame tick: false when the queue still held a frame (skipped).
    bool tick(std::uint32_t index) {
        // A full queue means the extension has not yet taken the previous frame; the tick is
        // skipped before any buffer is made.
        if (media::CMSimpleQueueGetCount(queue_) >= media::CMSimpleQueueGetCapacity(queue_)) {
            return false;
        }
        media::CVPixelBufferRef buffer;
        // An exhausted pool also reports the tick as skipped.
        if (media::CVPixelBufferPoolCreatePixelBuffer(pool_, &buffer) != platform::kNoErr) {
            return false;
        }
        media::CVPixelBufferLockBaseAddress(buffer, 0);
        auto* luma =
            static_cast<std::uint8_t*>(media::CVPixelBufferGetBaseAddressOfPlane(buffer, 0));
        const std::uint64_t inode = inodeOf(buffer->region()->fd());
        // insert().second is true only the first time an inode is seen; the same set later tells
        // which received frames are the feeder's own memory.
        if (poolInodes_.insert(inode).second) {
            // A new block: give it a picture once; later frames only restamp it.
            for (std::size_t plane = 0; plane < 2; ++plane) {
                // Luma gets 40 + index % 50 and chroma 100 + index % 50, e.g. index 73 gives 63
                // and 123; the size is bytes per row times height, so row padding is filled as
                // well.
                std::memset(media::CVPixelBufferGetBaseAddressOfPlane(buffer, plane),
                            static_cast<int>(40 + 60 * plane + index % 50),
                            media::CVPixelBufferGetBytesPerRowOfPlane(buffer, plane) *
                                media::CVPixelBufferGetHeightOfPlane(buffer, plane));
            }
        }
        // Written after the fill so the memset cannot overwrite it, and taken as late as possible
        // so latency runs from the enqueue.
        const std::uint64_t stamp[2] = {media::monotonicNanoseconds(), kStampMagic};
        std::memcpy(luma, stamp, sizeof stamp);
        media::CVPixelBufferUnlockBaseAddress(buffer, 0);
        // Duration 1/30 s and presentation time index/30 s, so tick 90 is stamped at 3 s.
        const media::CMSampleTimingInfo timing{media::CMTimeMake(1, 30),
                                               media::CMTimeMake(index, 30), media::kCMTimeInvalid};
        media::CMSampleBufferRef sample;
        if (media::CMSampleBufferCreateForImageBuffer(buffer, true, nullptr, nullptr, format_,
                                                      &timing, &sample) != platform::kNoErr) {
            return false;
        }
        // A failed sample creation or enqueue also counts as a skipped tick.
        return media::CMSimpleQueueEnqueue(queue_, std::move(sample)) == platform::kNoErr;
    }

    std::uint64_t notices() const { return notices_; }
    const std::set<std::uint64_t>& poolInodes() const { return poolInodes_; }
    // How many pixel buffers the pool has created; with recycling this stays small however many
    // ticks run.
    std::size_t poolAllocated() const { return pool_->statistics().allocated; }

private:
    Camera camera_;
    media::CMSimpleQueueRef queue_;
    media::CVPixelBufferPoolRef pool_;
    media::CMVideoFormatDescriptionRef format_;
    // Atomic because the library's callback thread writes it while the feeding thread reads it.
    std::atomic<std::uint64_t> notices_{0};
    std::set<std::uint64_t> poolInodes_;
};

// ---- one run ----

struct Options {
    // Length of the measured window; the idle phase is a quarter of it, but at least 3 s.
    double seconds = 20;
    // One configuration per entry; --strace-only empties the list so only the strace run is done.
    std::vector<int> clients = {1, 4};
    bool strace = true;
    // A path fixed at build time unless --extension overrides it.
    std::string extension = ORVIK_EXTENSION_PATH;
};

struct Runtime {
    std::string directory;
    Child extension;
};

// A fresh runtime directory that this process and its children use.
Runtime makeRuntime() {
    // mkdtemp replaces the X's in place, so pattern becomes the directory's name.
    char pattern[] = "/tmp/orvik-sink-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    Runtime runtime;
    // setenv overwrites, so each configuration and the strace run each get their own directory.
    runtime.directory = pattern;
    ::setenv("CMIO_RUNTIME_DIR", pattern, 1);
    return runtime;
}

// Starts the extension, behind `prefix` (a tracer) when one is given.
void launch(Runtime& runtime, const Options& options, std::vector<std::string> prefix) {
    // With a tracer the argv is the tracer's arguments followed by the extension path.
    prefix.push_back(options.extension);
    runtime.extension = spawn(prefix, runtime.directory + "/extension.log");
}

// The extension's pid: the child itself, or the tracer's one child.
pid_t extensionPid(const Runtime& runtime, bool traced) {
    // Untraced, the spawned process is the extension itself.
    if (!traced) {
        return runtime.extension.pid;
    }
    // Traced, the spawned pid is the tracer, and the extension is the first pid listed in its
    // children file; -1 when that file cannot be read or is empty.
    const std::string path = "/proc/" + std::to_string(runtime.extension.pid) + "/task/" +
                             std::to_string(runtime.extension.pid) + "/children";
    std::FILE* in = std::fopen(path.c_str(), "r");
    long pid = -1;
    if (in != nullptr) {
        if (std::fscanf(in, "%ld", &pid) != 1) {
            pid = -1;
        }
        std::fclose(in);
    }
    return static_cast<pid_t>(pid);
}

void stopCamera(Runtime& runtime, bool traced) {
    // A tracer that started its program ignores SIGTERM; the program does not.
    if (traced) {
        const pid_t pid = extensionPid(runtime, true);
        if (pid > 0) {
            ::kill(pid, SIGTERM);
        }
    }
    // Closes the pipes, sends SIGTERM to the spawned process and waits for it to exit.
    finish(runtime.extension);
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing.
    std::filesystem::remove_all(runtime.directory, ignored);
    findCamera();  // lets the client library drop its connection
}

// Measures one client count: clients - 1 capture children plus this process as the last client,
// then an idle phase, a one-second warm-up and the timed window, and prints the results.
void runConfiguration(const Options& options, const Camera& camera, pid_t extensionPid, int clients,
                      const std::string& logPath) {
    std::vector<Child> children;
    // Children start one at a time; each must say "ready" within 10 s before the next is spawned,
    // and any other reply exits the program.
    for (int i = 1; i < clients; ++i) {
        // Re-runs this same binary, and main sends it straight to captureChild.
        children.push_back(spawn({"/proc/self/exe", "--capture-child"}, logPath));
        const std::string line = readLine(children.back().out, 10000);
        if (line != "ready") {
            std::fprintf(stderr, "sink_bench: capture child said \"%s\"\n", line.c_str());
            std::exit(1);
        }
    }
    // Declared before the feeder, so the feeder is destroyed first and the sink stops before the
    // source.
    Receiver receiver(camera);
    Feeder feeder(camera);
    if (!receiver.start() || !feeder.start()) {
        std::fprintf(stderr, "sink_bench: cannot start the streams\n");
        std::exit(1);
    }

    // What the camera spends with these clients and a feeder that sends
    // nothing: placeholders at 30 fps and its polls answered "nothing yet".
    const double idleSeconds = std::max(3.0, options.seconds / 4);
    const std::uint64_t idleBefore = cpuNanoseconds(extensionPid);
    const Switches idleSwitchesBefore = contextSwitches(extensionPid);
    std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds));
    // CPU nanoseconds per second while idle; divided by 1e9 later it is a fraction of one core.
    const double idleRate =
        static_cast<double>(cpuNanoseconds(extensionPid) - idleBefore) / idleSeconds;
    const double idleWakeUps = static_cast<double>(contextSwitches(extensionPid).voluntary -
                                                   idleSwitchesBefore.voluntary) /
                               idleSeconds;

    // A feeder's clock has nothing to do with the camera's 90 Hz polls: each
    // frame goes out at a random point of its poll interval, so the latency
    // figures cover every phase instead of one that happened to line up.
    std::mt19937 random(12345);
    // A random offset within one 90 Hz poll interval (0 to 11,111,111 ns); the fixed seed repeats
    // the same offsets on each run.
    std::uniform_int_distribution<std::int64_t> phase(0, 1'000'000'000 / 90);
    // 33,333,333 ns at 30 fps.
    const auto period = std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / kFps));
    auto next = Clock::now();
    // next moves by whole periods, so the offsets do not accumulate: tick k sleeps until start + k
    // periods plus its own offset, and a late tick does not sleep at all.
    auto sleepForTick = [&] {
        std::this_thread::sleep_until(next + std::chrono::nanoseconds(phase(random)));
        next += period;
    };
    // Runs on through warm-up and window, so presentation times and fill values continue without a
    // gap.
    std::uint32_t index = 0;
    // One second to settle (mappings made, threads warm), then the window.
    for (; index < static_cast<std::uint32_t>(kFps); ++index) {
        sleepForTick();
        feeder.tick(index);
    }
    // This client's window opens here, and each child's opens when its 'r' arrives just after.
    receiver.reset();
    for (Child& child : children) {
        const char mark = 'r';
        // A failed write is only reported; that child then keeps its warm-up samples.
        if (::write(child.in, &mark, 1) != 1) {
            std::perror("write");
        }
    }
    const std::uint64_t cpuBefore = cpuNanoseconds(extensionPid);
    const Switches switchesBefore = contextSwitches(extensionPid);
    const Switches ownBefore = contextSwitches(::getpid());
    const std::uint64_t noticesBefore = feeder.notices();
    const auto windowStart = Clock::now();
    std::uint64_t ticks = 0;
    std::uint64_t skipped = 0;
    // Ticks until the wall-clock window has passed; elapsed is measured afterwards, so all rates
    // use the real length.
    while (Clock::now() - windowStart < std::chrono::duration<double>(options.seconds)) {
        sleepForTick();
        ticks += 1;
        skipped += feeder.tick(index++) ? 0 : 1;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - windowStart).count();
    const std::uint64_t cpu = cpuNanoseconds(extensionPid) - cpuBefore;
    const Switches switchesAfter = contextSwitches(extensionPid);
    const Switches ownAfter = contextSwitches(::getpid());
    // Frames forwarded in the window, as the difference of two sequence numbers.
    const std::uint64_t forwarded = feeder.notices() - noticesBefore;

    std::vector<std::string> childLines;
    // Closing stdin makes the child print its result line, read with a 10 s limit; finish then
    // terminates and reaps it.
    for (Child& child : children) {
        ::close(child.in);
        child.in = -1;
        childLines.push_back(readLine(child.out, 10000));
        finish(child);
    }
    const auto latencies = receiver.latencies();
    const auto inodes = receiver.inodes();
    const Percentiles p = percentiles(latencies);
    // Each received frame whose inode belongs to the feeder's pool adds one, so it equals
    // inodes.size() when every frame used the feeder's memory.
    std::size_t feederMemory = 0;
    for (std::uint64_t inode : inodes) {
        feederMemory += feeder.poolInodes().count(inode);
    }
    cmio::CMIOStreamStatistics statistics;
    cmio::CMIOStreamGetStatistics(camera.source, &statistics);

    std::printf("\n== %d capture client%s, 1920x1080 '420v' at %.0f fps, %.1f s ==\n", clients,
                clients == 1 ? "" : "s", kFps, elapsed);
    std::printf(
        "feeder: %llu ticks, %llu skipped (queue full) = %.1f per minute; pool allocated %zu\n",
        static_cast<unsigned long long>(ticks), static_cast<unsigned long long>(skipped),
        static_cast<double>(skipped) * 60.0 / elapsed, feeder.poolAllocated());
    // Microseconds per frame: 150,000,000 ns over 4,500 forwarded frames gives 33.3 us; zero when
    // nothing was forwarded.
    const double perFrame =
        forwarded > 0 ? static_cast<double>(cpu) / 1e3 / static_cast<double>(forwarded) : 0.0;
    std::printf(
        "extension: %llu frames forwarded, CPU %.1f ms = %.1f us per forwarded frame "
        "(%.2f%% of a core); with a feeder that sends nothing (placeholders and empty "
        "polls) %.2f%% of a core\n",
        static_cast<unsigned long long>(forwarded), static_cast<double>(cpu) / 1e6, perFrame,
        static_cast<double>(cpu) / 1e9 / elapsed * 100.0, idleRate / 1e9 * 100.0);
    // Divisor of 1 when nothing was forwarded, so the per-frame figures then show raw totals
    // rather than dividing by zero.
    const double frames = forwarded > 0 ? static_cast<double>(forwarded) : 1.0;
    std::printf(
        "extension: context switches per forwarded frame %.2f voluntary (wake-ups) + %.2f "
        "involuntary; %.1f wake-ups per second with a feeder that sends nothing\n",
        static_cast<double>(switchesAfter.voluntary - switchesBefore.voluntary) / frames,
        static_cast<double>(switchesAfter.involuntary - switchesBefore.involuntary) / frames,
        idleWakeUps);
    std::printf(
        "this process (feeder + one capture client): %.2f voluntary context switches per "
        "forwarded frame\n",
        static_cast<double>(ownAfter.voluntary - ownBefore.voluntary) / frames);
    std::printf(
        "latency enqueue -> capture client (this process): %zu frames, p50 %.2f ms, p99 %.2f ms\n",
        latencies.size(), p.p50, p.p99);
    for (std::size_t i = 0; i < childLines.size(); ++i) {
        std::printf("latency at capture child %zu: %s (ms)\n", i + 1, childLines[i].c_str());
    }
    std::printf(
        "pixels: %zu of %zu received frames are the feeder's own memfd (same inode); "
        "%llu buffers mapped by this client in all\n",
        feederMemory, inodes.size(), static_cast<unsigned long long>(statistics.mappingsCreated));
}

// Runs the camera under strace for a few seconds with one capture client and
// sums what its sendmsg/recvmsg calls moved.
void measureWireBytes(const Options& options) {
    // Only this fixed path is tried.
    const std::string strace = "/usr/bin/strace";
    if (::access(strace.c_str(), X_OK) != 0) {
        std::printf("\n(strace not found: socket bytes not measured)\n");
        return;
    }
    Runtime runtime = makeRuntime();
    const std::string trace = runtime.directory + "/strace.log";
    // -f follows every thread and child, -ttt prefixes each line with wall-clock seconds and
    // microseconds, -qq and signal=none keep attach and signal lines out of the log, and -o writes
    // it to the runtime directory.
    launch(runtime, options, {strace, "-f", "-qq", "-ttt", "-e", "signal=none", "-o", trace});
    // A longer wait than the untraced runs, since the camera starts under the tracer.
    const auto camera = waitForCamera(20);
    if (!camera) {
        std::printf("\n(the camera did not start under strace: socket bytes not measured)\n");
        stopCamera(runtime, true);
        return;
    }
    std::uint64_t forwarded = 0;
    // Syscalls are counted in a window of steady feeding (wall-clock times,
    // as strace -ttt prints them), after a second of warming up.
    double windowStart = 0;
    double windowEnd = 0;
    std::uint64_t windowFrames = 0;
    // Wall-clock seconds since the epoch, the same scale as strace -ttt times; steady_clock could
    // not be compared with them.
    auto wallSeconds = [] {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    {
        Receiver receiver(*camera);
        Feeder feeder(*camera);
        receiver.start();
        feeder.start();
        const auto period = std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / kFps));
        auto next = Clock::now();
        std::uint64_t noticesAtStart = 0;
        // 150 ticks, 5 s; the window opens at tick 30, after one second.
        for (std::uint32_t index = 0; index < 5 * kFps; ++index) {
            std::this_thread::sleep_until(next);
            next += period;
            if (index == kFps) {
                windowStart = wallSeconds();
                noticesAtStart = feeder.notices();
            }
            feeder.tick(index);
        }
        // windowFrames counts only notices that arrived inside the window.
        windowEnd = wallSeconds();
        windowFrames = feeder.notices() - noticesAtStart;
        // The last frame's notice and releases.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Counts every notice since the feeder started, warm-up included, which is why this figure
        // is reported for the whole run.
        forwarded = feeder.notices();
    }
    // Ends the extension (so the trace is complete) but keeps the directory.
    ::kill(extensionPid(runtime, true), SIGTERM);
    int status;
    ::waitpid(runtime.extension.pid, &status, 0);
    // Set to -1 so the finish below only closes the pipes and does not signal or wait again.
    runtime.extension.pid = -1;

    std::ifstream in(trace);
    std::string line;
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    std::uint64_t biggest = 0;
    // Filled only for lines inside the window.
    std::map<std::string, std::uint64_t> calls;  // by name, while frames flowed
    std::uint64_t emptyReads = 0;                // recvmsg that ended in EAGAIN
    // Carries over to lines that have no timestamp.
    bool counting = false;
    while (std::getline(in, line)) {
        // "<pid> name(args) = result" or "<pid> name(args <unfinished ...>";
        // the start-up (before the first sink buffer arrived) is not counted.
        // "<pid>  <seconds.micro> name(args) = result"
        double at = 0;
        // %n stores where the syscall name starts, after the pid, the time and the spaces.
        int nameAt = 0;
        const auto open = line.find('(');
        // Returns 1 when the time was parsed, since %n is not counted among conversions.
        if (std::sscanf(line.c_str(), "%*d %lf %n", &at, &nameAt) == 1) {
            counting = at >= windowStart && at < windowEnd;
        } else {
            // Lines without a pid and time are not counted by name.
            nameAt = 0;
        }
        const auto stamp = static_cast<std::size_t>(nameAt);
        // "<... name resumed>" lines are skipped here so a call split over two lines is counted
        // once; the name must lie before '('.
        if (nameAt > 0 && open != std::string::npos && open > stamp &&
            line.compare(stamp, 4, "<...") != 0) {
            const std::string name = line.substr(stamp, open - stamp);
            // Only lowercase names of letters, digits and underscores count, which keeps other
            // line shapes out.
            if (counting && name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_0123456789") ==
                                std::string::npos) {
                calls[name] += 1;
                // Receives that found nothing count both as a call and as an empty read.
                if ((name == "recvmsg" || name == "recvmmsg") &&
                    line.find("EAGAIN") != std::string::npos) {
                    emptyReads += 1;
                }
            }
        }
        // A batch read (the frame channels): the bytes are each message's msg_len.
        if (line.find("recvmmsg(") != std::string::npos ||
            line.find("recvmmsg resumed>") != std::string::npos) {
            // Each msg_len= adds one message, e.g. msg_len=64 and msg_len=128 add 192 bytes;
            // recvmmsg returns a count of messages, not bytes.
            for (std::size_t len = line.find("msg_len="); len != std::string::npos;
                 len = line.find("msg_len=", len + 8)) {
                const long long n = std::atoll(line.c_str() + len + 8);
                if (n > 0) {
                    received += static_cast<std::uint64_t>(n);
                    biggest = std::max<std::uint64_t>(biggest, static_cast<std::uint64_t>(n));
                }
            }
            continue;
        }
        // A call another thread interrupted ends on a "<... name resumed>" line.
        const bool isSend = line.find("sendmsg(") != std::string::npos ||
                            line.find("sendmsg resumed>") != std::string::npos;
        const bool isReceive = line.find("recvmsg(") != std::string::npos ||
                               line.find("recvmsg resumed>") != std::string::npos;
        // The last ") = " precedes the result, also on a resumed line.
        const auto equals = line.rfind(") = ");
        if ((!isSend && !isReceive) || equals == std::string::npos) {
            continue;
        }
        const long long n = std::atoll(line.c_str() + equals + 4);
        // Errors (-1) and zero-byte results add nothing.
        if (n <= 0) {
            continue;
        }
        (isSend ? sent : received) += static_cast<std::uint64_t>(n);
        // Tracks the largest single message, from a plain send or receive as well as a batch read.
        biggest = std::max<std::uint64_t>(biggest, static_cast<std::uint64_t>(n));
    }
    in.close();
    // Only closes the pipes now, since the pid was already cleared.
    finish(runtime.extension);
    std::error_code ignored;
    std::filesystem::remove_all(runtime.directory, ignored);
    // Lets the client library drop its connection, as stopCamera does.
    findCamera();
    std::printf(
        "\n== socket traffic of the extension (strace, 1 capture client, 5 s, whole run) ==\n");
    std::printf(
        "%llu frames forwarded; sent %llu bytes, received %llu bytes over its sockets "
        "= %.0f bytes per frame; largest single message %llu bytes (a frame is %d bytes)\n",
        static_cast<unsigned long long>(forwarded), static_cast<unsigned long long>(sent),
        static_cast<unsigned long long>(received),
        forwarded > 0 ? static_cast<double>(sent + received) / static_cast<double>(forwarded) : 0.0,
        static_cast<unsigned long long>(biggest), OrvikConfig::width * OrvikConfig::height * 3 / 2);
    // Calls of every name inside the window.
    std::uint64_t total = 0;
    for (const auto& [name, count] : calls) {
        total += count;
    }
    // Divisor of 1 when no notice arrived in the window.
    const double frames = windowFrames > 0 ? static_cast<double>(windowFrames) : 1.0;
    std::printf("syscalls of the extension per forwarded frame (%llu frames, %.1f s): %.1f in all;",
                static_cast<unsigned long long>(windowFrames), windowEnd - windowStart,
                static_cast<double>(total) / frames);
    for (const auto& [name, count] : calls) {
        // Names under 0.05 per frame are left out, e.g. 7 calls over 150 frames (0.047).
        if (static_cast<double>(count) / frames >= 0.05) {
            std::printf(" %s %.2f", name.c_str(), static_cast<double>(count) / frames);
        }
    }
    std::printf("; recvmsg/recvmmsg ending in EAGAIN %.2f\n",
                static_cast<double>(emptyReads) / frames);
}

// Arguments are read in order, so a later --clients refills what --strace-only emptied; an unknown
// flag or a missing value prints the usage and exits with 2.
Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) {
            // atof, so a value that is not a number gives a 0-second window.
            o.seconds = std::atof(argv[++i]);
        } else if (a == "--clients" && i + 1 < argc) {
            o.clients.clear();
            std::istringstream list(argv[++i]);
            std::string n;
            while (std::getline(list, n, ',')) {
                // Each entry is at least 1, so "0" or a non-number becomes one client; "1,4" gives
                // {1, 4}.
                o.clients.push_back(std::max(1, std::atoi(n.c_str())));
            }
        } else if (a == "--no-strace") {
            o.strace = false;
        } else if (a == "--strace-only") {
            o.clients.clear();
        } else if (a == "--extension" && i + 1 < argc) {
            o.extension = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: sink_bench [--seconds S] [--clients N,...] [--no-strace] "
                         "[--strace-only] [--extension PATH]\n");
            std::exit(2);
        }
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    // Only the exact single argument takes the child path, bypassing option parsing.
    if (argc == 2 && std::strcmp(argv[1], "--capture-child") == 0) {
        return captureChild();
    }
    // A write to a capture child that has exited then fails with an error that is reported,
    // instead of killing the program.
    signal(SIGPIPE, SIG_IGN);
    const Options options = parse(argc, argv);
    std::printf("sink_bench: extension %s\n", options.extension.c_str());
    // Each configuration gets a fresh runtime directory and a fresh extension process.
    for (int clients : options.clients) {
        Runtime runtime = makeRuntime();
        launch(runtime, options, {});
        const auto camera = waitForCamera(10);
        if (!camera) {
            std::fprintf(stderr, "sink_bench: the camera did not appear\n");
            stopCamera(runtime, false);
            return 1;
        }
        // Untraced, so the spawned pid is the extension itself.
        runConfiguration(options, *camera, runtime.extension.pid, clients,
                         runtime.directory + "/children.log");
        stopCamera(runtime, false);
    }
    // The strace run comes last and starts its own extension.
    if (options.strace) {
        measureWireBytes(options);
    }
    return 0;
}
