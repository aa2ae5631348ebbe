// The camera's frame relay next to GStreamer's shared-memory relay, on this
// machine, in one run, alternating:
//
//   ours:      a feeder (this program, through the client library) pushes
//              1080p NV12 frames at 30 fps into the camera extension's sink;
//              N capture clients (orvik-capture record --format nv12 to
//              /dev/null) take every frame from the source stream.
//   GStreamer: videotestsrc ! shmsink, and N x shmsrc ! fakesink. From the
//              shmsink side the same pipeline with no consumer is
//              subtracted, so what remains is the hand-over. The cost of
//              videotestsrc ! fakesink alone is printed too, but it is no
//              baseline: fakesink lets each 3 MB frame go and videotestsrc
//              maps fresh memory for the next (page faults), while shmsink's
//              pool reuses its memory, so that subtraction goes negative.
//   floor:     a bare 90 Hz timerfd loop, what one wake-up per poll costs.
//              It runs all along, beside every measured window, and its CPU
//              is read over exactly that window: on a shared machine the
//              floor itself moves by 2x from one window to the next, so a
//              ratio to the floor is only sound against the floor that saw
//              the same machine.
//
// For N = 1, 4, 16 it prints CPU per frame per role (run time of every
// thread, /proc/<pid>/task/*/schedstat, over the measured window), the
// extension's context switches per frame, latency p50/p99 (enqueue -> the
// camera forwards it, from the scheduled-output notices; forward -> capture
// client, from orvik-capture's own summary) and the ratios that the goals
// are set on. With several rounds each figure is the median over the rounds, and
// each ratio is worked out per round from figures of one window (ours /
// floor) or one round (ours / GStreamer, which alternate), then given as
// median and min-max over the rounds.
//
//   relay_vs_gstreamer [--seconds S] [--rounds R] [--clients 1,4,16]
//
// GStreamer is skipped, with a message, when gst-launch-1.0 or its shm
// elements are not installed (scripts/packages-bench-gstreamer.txt).
// Not a Google Benchmark program: the figures are whole processes over
// wall-clock seconds.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <time.h>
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
#include <mutex>
#include <optional>
#include <random>
#include <regex>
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

// The environment block handed to every child, so a variable set with setenv before a spawn (such
// as CMIO_RUNTIME_DIR in runOurs) reaches the extension and the capture clients.
extern char** environ;

namespace {

namespace cmio = platform::cmio;
namespace media = platform::media;
using Clock = std::chrono::steady_clock;
using orvik::bench::contextSwitches;
using orvik::bench::Percentiles;
using orvik::bench::percentiles;
using orvik::bench::schedCpuNanoseconds;
using orvik::bench::Switches;

// The feeder's grid period comes from this (1e9 / 30 = 33,333,333 ns after truncation), and
// runGStreamer counts frames from it as kFps times the elapsed seconds.
constexpr double kFps = 30.0;
// Every configuration waits this long after its processes start before it reads the baseline
// counters, so start-up work stays out of the window.
constexpr auto kWarmUp = std::chrono::seconds(2);

// ---- processes ----

struct Process {
    // -1 means never started, failed to spawn or already stopped; stop() and alive() only act on a
    // positive pid.
    pid_t pid = -1;
    // The file the child's stderr goes to; runOurs reads a capture client's latency summary back
    // from it after stopping the client.
    std::string errPath;
};

// The child's stdin and stdout are bound to /dev/null and its stderr to errPath, truncated and
// owner-only (0600). posix_spawnp searches PATH for argv[0], which lets "gst-launch-1.0" be named
// bare. It returns an error number rather than setting errno, so any nonzero result marks the
// Process as not started (pid -1).
Process spawn(const std::vector<std::string>& args, const std::string& errPath) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // The argv entries point into the strings of args, which outlive the spawn call; the list is
    // terminated with nullptr as exec requires.
    std::vector<char*> argv;
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    Process process;
    process.errPath = errPath;
    if (::posix_spawnp(&process.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        process.pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return process;
}

// Signals the child, then blocks in waitpid until it exits, so the child is reaped before the call
// returns. Resetting pid to -1 makes a second stop, such as the one in Floor's destructor, a
// no-op.
void stop(Process& process, int signalNumber = SIGTERM) {
    if (process.pid > 0) {
        ::kill(process.pid, signalNumber);
        int status = 0;
        ::waitpid(process.pid, &status, 0);
        process.pid = -1;
    }
}

// Reads the whole file into a string; a file that cannot be opened gives an empty string, on which
// the latency regex simply finds nothing.
std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The path of the running executable, from the /proc/self/exe link; errors are swallowed and give
// an empty path.
std::string selfPath() {
    std::error_code ignored;
    return std::filesystem::read_symlink("/proc/self/exe", ignored).string();
}

// Runs the command through the shell with all output discarded; only exit status 0 counts as
// success.
bool programRuns(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// ---- the wake-up floor: a bare 90 Hz timerfd loop (run as a child) ----

int runTimerfdFloor(double seconds) {
    // Ends with the bench, should the bench end without stopping it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The timer uses CLOCK_MONOTONIC, so a change of wall-clock time does not move its
    // expirations.
    const int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    itimerspec every{};
    // 1,000,000,000 / 90 = 11,111,111 ns. Setting the same value as the first expiry and as the
    // interval makes the timer fire one period after arming, then once every period.
    every.it_interval.tv_nsec = 1'000'000'000 / 90;
    every.it_value.tv_nsec = 1'000'000'000 / 90;
    ::timerfd_settime(fd, 0, &every, nullptr);
    // Each read blocks until at least one expiry, so the loop wakes once per period; if it runs
    // late, a single read returns the missed count and those ticks collapse into one wake-up. The
    // loop also ends when a read fails, as it does at once if timerfd_create gave -1.
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    std::uint64_t expirations = 0;
    while (Clock::now() < end && ::read(fd, &expirations, sizeof expirations) > 0) {
    }
    return 0;
}

// The floor child, started once and left running beside every window.
class Floor {
public:
    // Re-runs this same executable with --timerfd-floor and the lifetime. main checks for that
    // argument before parsing any options, so the child goes straight into runTimerfdFloor.
    Floor(double lifetimeSeconds, const std::string& scratch)
        : process_(spawn({selfPath(), "--timerfd-floor", std::to_string(lifetimeSeconds)},
                         scratch + "/floor.err")) {}
    // SIGTERM and a blocking reap; the child's PR_SET_PDEATHSIG also covers the case where this
    // destructor never runs.
    ~Floor() { stop(process_); }
    Floor(const Floor&) = delete;
    Floor& operator=(const Floor&) = delete;

    // kill with signal 0 only probes whether the pid can be signalled; nothing is delivered.
    bool running() const { return process_.pid > 0 && ::kill(process_.pid, 0) == 0; }
    // Cumulative run time of all of the child's threads; callers take differences between two
    // reads.
    std::uint64_t cpuNanoseconds() const { return schedCpuNanoseconds(process_.pid); }

private:
    Process process_;
};

// One measured window: its wall time and the floor's CPU over exactly it.
class Window {
public:
    // The window opens at construction: the floor's CPU and the start time are both sampled here.
    // Callers therefore create it immediately before run(), after all their own baselines are
    // taken.
    explicit Window(const Floor& floor)
        : floor_(floor), floorCpu0_(floor.cpuNanoseconds()), started_(Clock::now()) {}

    // Waits out the window and closes it.
    void run(double seconds) {
        // elapsed_ is measured from construction rather than from the sleep's start, so it is
        // never shorter than the requested seconds.
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        elapsed_ = std::chrono::duration<double>(Clock::now() - started_).count();
        // Example: the floor gains 45,000,000 ns of CPU over 10 s, giving 45,000 us / 10 = 4,500
        // us per second. The result is 0 when the floor is not running or its counter did not
        // grow, which ratio() in main later treats as no value.
        const std::uint64_t floorCpu = floor_.cpuNanoseconds();
        floorUsPerSecond_ = floor_.running() && floorCpu > floorCpu0_
                                ? static_cast<double>(floorCpu - floorCpu0_) / 1e3 / elapsed_
                                : 0;
    }
    double elapsed() const { return elapsed_; }
    // 0 when the floor did not run through the window.
    double floorUsPerSecond() const { return floorUsPerSecond_; }

private:
    // A reference to a Floor that must outlive the Window; main's floor lives through every run.
    const Floor& floor_;
    std::uint64_t floorCpu0_;
    Clock::time_point started_;
    double elapsed_ = 0;
    double floorUsPerSecond_ = 0;
};

// ---- ours ----

struct Camera {
    // 0 is the "not found" value; waitForCamera only returns a Camera built from IDs it actually
    // read.
    cmio::CMIODeviceID device = 0;
    cmio::CMIOStreamID sink = 0;
};

// Two-step property read: the data size first, then the data into a vector of size/4 entries,
// which assumes 4-byte object IDs. Either call failing yields an empty list, and callers treat
// empty as "not there yet".
std::vector<cmio::CMIOObjectID> ids(cmio::CMIOObjectID object, cmio::CMIOObjectPropertySelector s) {
    const cmio::CMIOObjectPropertyAddress address{s, cmio::kCMIOObjectPropertyScopeGlobal,
                                                  cmio::kCMIOObjectPropertyElementMain};
    std::uint32_t size = 0;
    if (cmio::CMIOObjectGetPropertyDataSize(object, &address, 0, nullptr, &size) !=
        platform::kNoErr) {
        return {};
    }
    std::vector<cmio::CMIOObjectID> list(size / 4);
    std::uint32_t used = 0;
    if (cmio::CMIOObjectGetPropertyData(object, &address, 0, nullptr, size, &used, list.data()) !=
        platform::kNoErr) {
        return {};
    }
    return list;
}

// Polls every 20 ms until the first device reports exactly two streams, then uses the second of
// them as the sink the feeder pushes into. Any other device is ignored; when the timeout passes,
// nullopt is returned.
std::optional<Camera> waitForCamera(std::chrono::seconds timeout) {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
        const auto devices = ids(cmio::kCMIOObjectSystemObject, cmio::kCMIOHardwarePropertyDevices);
        if (!devices.empty()) {
            const auto streams = ids(devices.front(), cmio::kCMIODevicePropertyStreams);
            if (streams.size() == 2) {
                return Camera{devices.front(), streams[1]};
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

// Pushes frames at 30 fps from its own thread; remembers when each was
// enqueued and when the camera said it went out.
class Feeder {
public:
    // Three pieces are set up for the sink stream: its buffer queue (with a callback that does
    // nothing), the format description for every sample, and the scheduled-output handler. The
    // handler counts every notice, measuring or not, because runOurs takes its frame count from
    // the notices. It turns a notice into a latency only while measuring and only when the
    // sequence is still in enqueued_; it then erases that entry and every older one, so frames
    // that never got a notice do not pile up in the map.
    explicit Feeder(const Camera& camera)
        : camera_(camera), pool_(OrvikConfig::makePixelBufferPool()) {
        cmio::CMIOStreamCopyBufferQueue(
            camera.sink, [](cmio::CMIOStreamID, void*, void*) {}, nullptr, &queue_);
        media::CMVideoFormatDescriptionCreate(OrvikConfig::pixelFormat, OrvikConfig::width,
                                              OrvikConfig::height, nullptr, &format_);
        cmio::CMIOStreamSetScheduledOutputHandler(
            camera.sink, [this](std::uint64_t sequence, std::uint64_t hostTime) {
                std::lock_guard lock(mutex_);
                notices_ += 1;
                const auto it = enqueued_.find(sequence);
                if (it != enqueued_.end() && measuring_) {
                    // Latency is the host time of the notice minus the enqueue time, both in
                    // nanoseconds on the same monotonic clock. For example, enqueued at
                    // 1,000,000,000 and forwarded at 1,004,500,000 gives 4.5 ms.
                    latenciesMs_.push_back(static_cast<double>(hostTime - it->second) / 1e6);
                    enqueued_.erase(enqueued_.begin(), std::next(it));
                }
            });
    }
    // Ordered teardown: the feed thread is stopped and joined first, within about one frame period
    // plus the random offset. The handler, which captures this, is then removed before the stream
    // stops and before any member it touches is destroyed.
    ~Feeder() {
        running_ = false;
        if (thread_.joinable()) {
            thread_.join();
        }
        cmio::CMIOStreamSetScheduledOutputHandler(camera_.sink, nullptr);
        cmio::CMIODeviceStopStream(camera_.device, camera_.sink);
    }

    // The stream must start before the feed thread exists; on failure no thread is made, and the
    // destructor's joinable() check skips the join.
    bool start() {
        if (cmio::CMIODeviceStartStream(camera_.device, camera_.sink) != platform::kNoErr) {
            return false;
        }
        thread_ = std::thread([this] { run(); });
        return true;
    }
    // Toggled under the mutex so the handler, running on another thread, sees a consistent on/off
    // with respect to each notice.
    void measure(bool on) {
        std::lock_guard lock(mutex_);
        measuring_ = on;
    }
    // A running total that includes warm-up; runOurs takes the difference across the window.
    std::uint64_t notices() {
        std::lock_guard lock(mutex_);
        return notices_;
    }
    // Returns a copy taken under the lock, so the caller can work on it while notices keep
    // arriving.
    std::vector<double> latencies() {
        std::lock_guard lock(mutex_);
        return latenciesMs_;
    }

private:
    // Frames are paced by an absolute grid that advances a fixed step each frame, so sleep
    // overruns do not accumulate into drift. Truncating 1e9/30 to 33,333,333 ns leaves the grid 10
    // ns short of a second after 30 frames. The fixed seed makes the sequence of offsets the same
    // on every run.
    void run() {
        timespec grid{};
        ::clock_gettime(CLOCK_MONOTONIC, &grid);
        std::int64_t index = 0;
        std::mt19937 random(12345);
        // A frame comes at any moment of the camera's poll period, as a real
        // feeder's would: a 30 fps grid locked to the 90 Hz poll would show
        // one phase only.
        std::uniform_int_distribution<long> offset(0, 1'000'000'000 / 90);
        while (running_) {
            // grid stays below one second in tv_nsec, so a single carry normalises it.
            grid.tv_nsec += static_cast<long>(1e9 / kFps);
            if (grid.tv_nsec >= 1'000'000'000) {
                grid.tv_nsec -= 1'000'000'000;
                grid.tv_sec += 1;
            }
            // The offset, between 0 and 11,111,111 ns, is applied only to this frame's wake time
            // and never to the grid, so the jitter does not build up. Example: 0.990,000,000 s
            // plus 20,000,000 ns gives 1,010,000,000 ns, which is carried to 1.010,000,000 s.
            timespec at = grid;
            at.tv_nsec += offset(random);
            if (at.tv_nsec >= 1'000'000'000) {
                at.tv_nsec -= 1'000'000'000;
                at.tv_sec += 1;
            }
            ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
            // A full queue drops this frame: no buffer, no sequence number, no entry in enqueued_.
            // The grid still advances, so the next frame keeps its slot.
            if (media::CMSimpleQueueGetCount(queue_) >= media::CMSimpleQueueGetCapacity(queue_)) {
                continue;
            }
            media::CVPixelBufferRef buffer;
            if (media::CVPixelBufferPoolCreatePixelBuffer(pool_, &buffer) != platform::kNoErr) {
                continue;
            }
            // Duration 1/30 s and presentation time index/30. index counts only frames that
            // obtained a pool buffer, so the presentation times stay contiguous across drops
            // caused by a full queue.
            const media::CMSampleTimingInfo timing{
                media::CMTimeMake(1, 30), media::CMTimeMake(++index, 30), media::kCMTimeInvalid};
            media::CMSampleBufferRef sample;
            if (media::CMSampleBufferCreateForImageBuffer(buffer, true, nullptr, nullptr, format_,
                                                          &timing, &sample) != platform::kNoErr) {
                continue;
            }
            // Taken just before the enqueue call, so the measured latency includes the enqueue
            // itself.
            const std::uint64_t now = media::monotonicNanoseconds();
            // The sequence advances only on a successful enqueue, so the numbers run 1, 2, 3 over
            // the frames the queue accepted. This is the numbering the handler looks up by.
            if (media::CMSimpleQueueEnqueue(queue_, std::move(sample)) == platform::kNoErr) {
                std::lock_guard lock(mutex_);
                enqueued_[++sequence_] = now;
            }
        }
    }

    Camera camera_;
    media::CMSimpleQueueRef queue_;
    media::CVPixelBufferPoolRef pool_;
    media::CMVideoFormatDescriptionRef format_;
    std::thread thread_;
    std::atomic<bool> running_{true};
    std::mutex mutex_;
    std::map<std::uint64_t, std::uint64_t> enqueued_;  // sequence -> enqueue time
    // The first enqueued frame gets sequence 1.
    std::uint64_t sequence_ = 0;
    std::uint64_t notices_ = 0;
    // Guarded by mutex_; only notices that arrive while it is true add latencies.
    bool measuring_ = false;
    // Milliseconds, one per matched notice inside the window.
    std::vector<double> latenciesMs_;
};

// One configuration's results from a single window. Fields a side does not measure stay 0. main's
// median and the oursIn/theirsIn lookups skip a Figures whose ok is false.
struct Figures {
    double relayPerFrameUs = 0;  // extension / shmsink side (GStreamer: minus videotestsrc)
    double relayPerSecondUs = 0;
    double clientPerFrameUs = 0;       // one capture client / shmsrc consumer, mean
    double clientWakeUpsPerFrame = 0;  // its voluntary context switches, mean
    double switchesPerFrame = 0;       // extension only
    double wakeUpsPerFrame = 0;        // the voluntary ones among them
    Percentiles toForwardMs;           // enqueue -> forwarded (ours)
    Percentiles toClientMs;            // forwarded -> capture client (ours, median of clients)
    double producerPerSecondUs = 0;    // GStreamer: the whole shmsink pipeline
    double alonePerSecondUs = 0;  // GStreamer: the shmsink pipeline without consumers, subtracted
    double fakesinkPerSecondUs = 0;  // GStreamer: videotestsrc ! fakesink, for comparison
    double floorPerSecondUs = 0;     // the timerfd floor over the same window
    // Ours: forwarded-frame notices inside the window. GStreamer: 30 times the elapsed seconds,
    // truncated.
    std::uint64_t frames = 0;
    // True only when the measurement completed: frames > 0 for ours, every process still alive at
    // the end for GStreamer.
    bool ok = false;
};

struct Options {
    double seconds = 10;
    int rounds = 1;
    // The order matters: main takes the first entry as the low count and the last as the high
    // count for the goal ratios.
    std::vector<int> clients = {1, 4, 16};
};

// Two steps up from the executable: /x/build/bench/relay_vs_gstreamer gives /x/build.
std::string buildDir() {
    // The bench lives in <build>/bench; the programs beside it.
    return std::filesystem::path(selfPath()).parent_path().parent_path().string();
}

// Each client count gets its own runtime directory (owner-only), named in CMIO_RUNTIME_DIR before
// the extension and clients are spawned so that all of them inherit it. Order: extension, camera
// found, clients started with a 20 s wait, feeder started, warm-up, baselines, window, feeder torn
// down, then clients stopped and their summaries read. Per-frame CPU divides by forwarded frames;
// for example, 45,000 us over 300 frames is 150 us per frame.
Figures runOurs(const Options& options, int clients, const Floor& floor,
                const std::string& scratch) {
    Figures figures;
    const std::string runtime = scratch + "/cmio-" + std::to_string(clients);
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    ::setenv("CMIO_RUNTIME_DIR", runtime.c_str(), 1);
    Process extension =
        spawn({buildDir() + "/camera-extension/QuorvaneOrvikCamera"}, scratch + "/extension.err");
    const auto camera = waitForCamera(std::chrono::seconds(20));
    // Spawn failure is checked only after the camera wait, so a missing extension costs the full
    // 20 s. Returning here leaves ok false and starts no clients.
    if (extension.pid < 0 || !camera) {
        std::fprintf(stderr, "relay_vs_gstreamer: the camera extension did not come up\n");
        stop(extension);
        return figures;
    }
    // One stderr file per client index; its summary line is scraped after the client stops.
    std::vector<Process> captures;
    for (int i = 0; i < clients; ++i) {
        captures.push_back(
            spawn({buildDir() + "/tools/capture/orvik-capture", "record", "--device", "Quorvane",
                   "--format", "nv12", "--output", "/dev/null", "--wait", "20"},
                  scratch + "/capture-" + std::to_string(i) + ".err"));
    }
    {
        // The inner scope makes the Feeder's destructor run, stopping feeding and the sink stream,
        // before the clients are signalled below.
        Feeder feeder(*camera);
        if (!feeder.start()) {
            std::fprintf(stderr, "relay_vs_gstreamer: cannot start the sink stream\n");
        } else {
            std::this_thread::sleep_for(kWarmUp);
            // Baselines for the extension and every client, taken after warm-up and before
            // measuring is switched on.
            const std::uint64_t extensionCpu0 = schedCpuNanoseconds(extension.pid);
            const Switches switches0 = contextSwitches(extension.pid);
            std::vector<std::uint64_t> clientCpu0;
            std::uint64_t clientWakeUps0 = 0;
            for (const Process& c : captures) {
                clientCpu0.push_back(schedCpuNanoseconds(c.pid));
                clientWakeUps0 += contextSwitches(c.pid).voluntary;
            }
            // notices0 is read before measure(true), and the window opens right after, so frames
            // and latencies cover the same stretch.
            const std::uint64_t notices0 = feeder.notices();
            feeder.measure(true);
            Window window(floor);
            window.run(options.seconds);
            const double elapsed = window.elapsed();
            // Measuring is switched off before the final counters are read, so late notices do not
            // add latencies.
            feeder.measure(false);
            // Frames the camera reported as forwarded, not frames enqueued; frames dropped because
            // the queue was full do not count.
            const std::uint64_t frames = feeder.notices() - notices0;
            const double extensionUs =
                static_cast<double>(schedCpuNanoseconds(extension.pid) - extensionCpu0) / 1e3;
            double clientUs = 0;
            std::uint64_t clientWakeUps = 0;
            for (std::size_t i = 0; i < captures.size(); ++i) {
                clientUs +=
                    static_cast<double>(schedCpuNanoseconds(captures[i].pid) - clientCpu0[i]) / 1e3;
                clientWakeUps += contextSwitches(captures[i].pid).voluntary;
            }
            figures.frames = frames;
            figures.floorPerSecondUs = window.floorUsPerSecond();
            // Guards every division by frames; a window with no forwarded frame leaves ok false.
            if (frames > 0) {
                figures.relayPerFrameUs = extensionUs / static_cast<double>(frames);
                figures.relayPerSecondUs = extensionUs / elapsed;
                // Mean per client: the summed client CPU divided by the client count, then by
                // frames.
                figures.clientPerFrameUs =
                    clientUs / static_cast<double>(captures.size()) / static_cast<double>(frames);
                figures.clientWakeUpsPerFrame =
                    static_cast<double>(clientWakeUps - clientWakeUps0) /
                    static_cast<double>(captures.size()) / static_cast<double>(frames);
                const Switches switches = contextSwitches(extension.pid);
                figures.wakeUpsPerFrame =
                    static_cast<double>(switches.voluntary - switches0.voluntary) /
                    static_cast<double>(frames);
                // All context switches, voluntary plus involuntary, between the two samples of the
                // extension.
                figures.switchesPerFrame =
                    static_cast<double>(switches.voluntary + switches.involuntary -
                                        switches0.voluntary - switches0.involuntary) /
                    static_cast<double>(frames);
                figures.toForwardMs = percentiles(feeder.latencies());
                figures.ok = true;
            }
        }
    }
    // The clients' own view: forward -> dequeue latency, from their summaries.
    std::vector<double> p50s;
    std::vector<double> p99s;
    // Matches the line "latency ms p50 X p99 Y" in a client's stderr; negative values are allowed,
    // and only the first match is used.
    const std::regex latency(R"(latency ms p50 (-?[0-9.]+) p99 (-?[0-9.]+))");
    for (Process& c : captures) {
        // SIGTERM, not SIGINT: a bench started in the background inherits
        // an ignored SIGINT, which orvik-capture keeps, as Unix programs do.
        stop(c, SIGTERM);
        std::smatch match;
        const std::string text = fileText(c.errPath);
        // A client with no summary line contributes nothing, so the figures below cover only
        // clients that printed one.
        if (std::regex_search(text, match, latency)) {
            p50s.push_back(std::stod(match[1].str()));
            p99s.push_back(std::stod(match[2].str()));
        }
    }
    // Each half is the p50 that percentiles() gives over the clients' own values: one taken over
    // their p50s, one over their p99s.
    figures.toClientMs = {percentiles(p50s).p50, percentiles(p99s).p50};
    // The extension stops after the clients; the variable is then cleared, and the next runOurs
    // sets it again for its own directory.
    stop(extension);
    ::unsetenv("CMIO_RUNTIME_DIR");
    return figures;
}

// ---- GStreamer ----

const std::string kCaps = "video/x-raw,format=NV12,width=1920,height=1080,framerate=30/1";

// Splits on whitespace only, with no quoting, so no element property may contain a space. Paths
// under the mkdtemp scratch directory contain none.
std::vector<std::string> words(const std::string& pipeline) {
    std::vector<std::string> list{"gst-launch-1.0", "-q"};
    std::istringstream in(pipeline);
    std::string word;
    while (in >> word) {
        list.push_back(word);
    }
    return list;
}

// A 1920x1080 NV12 frame is 1920 × 1080 × 1.5 = 3,110,400 bytes, so 40,000,000 bytes of shared
// memory hold 12 frames. wait-for-connection=false lets this pipeline run with no consumer
// attached, which the "alone" instance needs.
std::string shmsinkPipeline(const std::string& socket) {
    return "videotestsrc is-live=true pattern=black ! " + kCaps +
           " ! shmsink socket-path=" + socket +
           " shm-size=40000000 wait-for-connection=false sync=false";
}

// The same signal-0 probe as Floor::running.
bool alive(const Process& process) {
    return process.pid > 0 && ::kill(process.pid, 0) == 0;
}

// Difference of cumulative run time from the baseline, in microseconds.
double cpuUs(std::uint64_t nanoseconds0, const Process& process) {
    return static_cast<double>(schedCpuNanoseconds(process.pid) - nanoseconds0) / 1e3;
}

// The shmsink pipeline with N consumers, and beside it, over the same
// window, the same pipeline with no consumer (subtracted) and
// videotestsrc ! fakesink (printed only).
Figures runGStreamer(const Options& options, int clients, const Floor& floor,
                     const std::string& scratch) {
    // Three pipelines run at once: the producer that N consumers attach to, the same producer with
    // no consumers, and videotestsrc ! fakesink. All are measured over one window. Both socket
    // paths are removed first, so the existence check below waits for this run's socket rather
    // than a stale one.
    Figures figures;
    const std::string socket = scratch + "/gst-" + std::to_string(clients) + ".sock";
    const std::string aloneSocket = scratch + "/gst-alone.sock";
    std::filesystem::remove(socket);
    std::filesystem::remove(aloneSocket);
    Process producer = spawn(words(shmsinkPipeline(socket)), scratch + "/gst-producer.err");
    Process alone = spawn(words(shmsinkPipeline(aloneSocket)), scratch + "/gst-alone.err");
    Process fakesink = spawn(
        words("videotestsrc is-live=true pattern=black ! " + kCaps + " ! fakesink sync=false"),
        scratch + "/gst-fakesink.err");
    // Waits at most 200 × 10 ms = 2 s for the producer's socket; consumers are started even if it
    // never appears, and allRan may then catch the failure.
    for (int i = 0; i < 200 && !std::filesystem::exists(socket); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<Process> consumers;
    for (int i = 0; i < clients; ++i) {
        consumers.push_back(spawn(words("shmsrc socket-path=" + socket + " is-live=true ! " +
                                        kCaps + " ! fakesink sync=false"),
                                  scratch + "/gst-consumer-" + std::to_string(i) + ".err"));
    }
    std::this_thread::sleep_for(kWarmUp);
    const std::uint64_t producerCpu0 = schedCpuNanoseconds(producer.pid);
    const std::uint64_t aloneCpu0 = schedCpuNanoseconds(alone.pid);
    const std::uint64_t fakesinkCpu0 = schedCpuNanoseconds(fakesink.pid);
    std::vector<std::uint64_t> consumerCpu0;
    std::uint64_t consumerWakeUps0 = 0;
    for (const Process& c : consumers) {
        consumerCpu0.push_back(schedCpuNanoseconds(c.pid));
        consumerWakeUps0 += contextSwitches(c.pid).voluntary;
    }
    Window window(floor);
    window.run(options.seconds);
    const double elapsed = window.elapsed();
    // CPU is read before any process is stopped, so the figures end with the window.
    const double producerUs = cpuUs(producerCpu0, producer);
    const double aloneUs = cpuUs(aloneCpu0, alone);
    const double fakesinkUs = cpuUs(fakesinkCpu0, fakesink);
    double consumerUs = 0;
    std::uint64_t consumerWakeUps = 0;
    // Any process that died before the end of the window marks the whole configuration as not ok.
    bool allRan = alive(producer) && alive(alone) && alive(fakesink);
    for (std::size_t i = 0; i < consumers.size(); ++i) {
        allRan = allRan && alive(consumers[i]);
        consumerUs += cpuUs(consumerCpu0[i], consumers[i]);
        consumerWakeUps += contextSwitches(consumers[i].pid).voluntary;
    }
    for (Process& c : consumers) {
        stop(c);
    }
    stop(producer);
    stop(alone);
    stop(fakesink);
    // videotestsrc is live at 30 fps: the frames are the time's.
    const double frames = kFps * elapsed;
    figures.frames = static_cast<std::uint64_t>(frames);
    figures.producerPerSecondUs = producerUs / elapsed;
    figures.alonePerSecondUs = aloneUs / elapsed;
    figures.fakesinkPerSecondUs = fakesinkUs / elapsed;
    // The hand-over cost is the producer minus the consumer-less producer in the same window.
    // Example: 52,000 us/s minus 40,000 us/s gives 12,000 us/s, which divided by 30 is 400 us per
    // frame.
    figures.relayPerSecondUs = figures.producerPerSecondUs - figures.alonePerSecondUs;
    figures.relayPerFrameUs = figures.relayPerSecondUs / kFps;
    // With no consumers both client figures are 0 rather than a division by zero.
    figures.clientPerFrameUs =
        consumers.empty() ? 0 : consumerUs / static_cast<double>(consumers.size()) / frames;
    figures.clientWakeUpsPerFrame = consumers.empty()
                                        ? 0
                                        : static_cast<double>(consumerWakeUps - consumerWakeUps0) /
                                              static_cast<double>(consumers.size()) / frames;
    figures.floorPerSecondUs = window.floorUsPerSecond();
    figures.ok = allRan;
    return figures;
}

// Median (the mean of the middle two for an even count), min and max.
struct Spread {
    double median = 0;
    double min = 0;
    double max = 0;
    // The number of values; print() reports "no round measured it" when this is 0.
    std::size_t count = 0;
};

// Takes the vector by value, so sorting leaves the caller's data untouched. Example: {3, 1, 4, 2}
// sorts to 1, 2, 3, 4, with middle 2, median (2 + 3) / 2 = 2.5, min 1 and max 4. An empty input
// gives all zeros with count 0.
Spread spreadOf(std::vector<double> values) {
    Spread spread;
    spread.count = values.size();
    if (values.empty()) {
        return spread;
    }
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    spread.median =
        values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
    spread.min = values.front();
    spread.max = values.back();
    return spread;
}

// 0 for an empty input.
double medianOf(std::vector<double> values) {
    return spreadOf(std::move(values)).median;
}

// Splits on commas: "1,4,16" gives {1, 4, 16}. atoi turns an item that is not a number into 0.
std::vector<int> parseList(const std::string& text) {
    std::vector<int> list;
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        list.push_back(std::atoi(item.c_str()));
    }
    return list;
}

}  // namespace

int main(int argc, char** argv) {
    // The floor child's entry is checked before option parsing, and only in the exact form of two
    // arguments, which is how Floor spawns it.
    if (argc == 3 && std::strcmp(argv[1], "--timerfd-floor") == 0) {
        return runTimerfdFloor(std::atof(argv[2]));
    }
    Options options;
    // A flag without its value, or any unknown argument, prints the usage; --help exits with 0,
    // anything else with 2. rounds is clamped to at least 1.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) {
            options.seconds = std::atof(argv[++i]);
        } else if (a == "--rounds" && i + 1 < argc) {
            options.rounds = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--clients" && i + 1 < argc) {
            options.clients = parseList(argv[++i]);
        } else {
            std::fprintf(stderr,
                         "usage: relay_vs_gstreamer [--seconds S] [--rounds R] [--clients 1,4,16]\n"
                         "  --seconds S   measured window per configuration (default 10)\n"
                         "  --rounds R    how often the whole set is run, alternating (default 1)\n"
                         "  --clients L   capture client counts (default 1,4,16)\n");
            return a == "--help" ? 0 : 2;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    // mkdtemp replaces the X characters in place. Everything this run writes goes under this
    // directory: stderr files, sockets and runtime directories.
    char pattern[] = "/tmp/orvik-relay-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string scratch = pattern;

    // All three elements must be present; a single missing one skips every GStreamer
    // configuration.
    const bool haveGStreamer = programRuns("gst-inspect-1.0 shmsink") &&
                               programRuns("gst-inspect-1.0 shmsrc") &&
                               programRuns("gst-inspect-1.0 videotestsrc");
    if (!haveGStreamer) {
        std::printf(
            "GStreamer skipped: gst-launch-1.0 with shmsink, shmsrc and videotestsrc is not "
            "installed (apt-get install gstreamer1.0-tools gstreamer1.0-plugins-base "
            "gstreamer1.0-plugins-bad)\n");
    }
    std::printf("window %.0f s per configuration, %d round(s), 1080p NV12 at 30 fps\n",
                options.seconds, options.rounds);

    // One floor for the whole run, living a little longer than the run can
    // take; the bench stops it at the end.
    const double configurations =
        static_cast<double>(options.rounds) * static_cast<double>(options.clients.size()) * 2;
    // A lifetime with room for every configuration plus slack. Example: 1 round, 3 client counts
    // and 10 s give 3 × 2 = 6 configurations, so 6 × (10 + 60) + 60 = 480 s.
    Floor floor(configurations * (options.seconds + 60) + 60, scratch);
    // Gives the floor child a second to reach its timer loop before the first window opens.
    std::this_thread::sleep_for(std::chrono::seconds(1));

    // Per client count, one Figures per round in round order; oursIn and theirsIn rely on index
    // equals round.
    std::map<int, std::vector<Figures>> ours;
    std::map<int, std::vector<Figures>> theirs;
    for (int round = 0; round < options.rounds; ++round) {
        for (int clients : options.clients) {
            ours[clients].push_back(runOurs(options, clients, floor, scratch));
            if (haveGStreamer) {
                theirs[clients].push_back(runGStreamer(options, clients, floor, scratch));
            }
        }
    }

    // A field over the rounds that ran; 0 when none did.
    auto median = [](const std::vector<Figures>& runs, auto field) {
        std::vector<double> values;
        for (const Figures& f : runs) {
            if (f.ok) {
                values.push_back(field(f));
            }
        }
        return medianOf(values);
    };
    // Every window with a positive floor reading counts, whether or not its configuration was ok.
    std::vector<double> floors;
    for (const auto* side : {&ours, &theirs}) {
        for (const auto& [clients, runs] : *side) {
            for (const Figures& f : runs) {
                if (f.floorPerSecondUs > 0) {
                    floors.push_back(f.floorPerSecondUs);
                }
            }
        }
    }
    const Spread floorSpread = spreadOf(floors);
    // The per-wake-up figure divides by the 90 wake-ups a second: 4,500 us/s gives 50 us.
    std::printf(
        "floor: bare 90 Hz timerfd loop beside every window, %.0f us CPU per second "
        "(%.1f us per wake-up), median of %zu windows, %.0f-%.0f\n",
        floorSpread.median, floorSpread.median / 90, floors.size(), floorSpread.min,
        floorSpread.max);
    std::printf("\n%-8s %-10s %14s %12s %14s %12s %22s %22s %10s\n", "clients", "relay",
                "relay us/frame", "relay us/s", "client us/frame", "switches/fr",
                "enqueue->forward ms", "forward->client ms", "floor us/s");
    const auto floorOf = [](const Figures& f) { return f.floorPerSecondUs; };
    for (int clients : options.clients) {
        const auto& o = ours[clients];
        std::printf(
            "%-8d %-10s %14.0f %12.0f %14.0f %12.1f %10.2f / %-9.2f %10.2f / %-9.2f %10.0f\n",
            clients, "ours", median(o, [](const Figures& f) { return f.relayPerFrameUs; }),
            median(o, [](const Figures& f) { return f.relayPerSecondUs; }),
            median(o, [](const Figures& f) { return f.clientPerFrameUs; }),
            median(o, [](const Figures& f) { return f.switchesPerFrame; }),
            median(o, [](const Figures& f) { return f.toForwardMs.p50; }),
            median(o, [](const Figures& f) { return f.toForwardMs.p99; }),
            median(o, [](const Figures& f) { return f.toClientMs.p50; }),
            median(o, [](const Figures& f) { return f.toClientMs.p99; }), median(o, floorOf));
        if (haveGStreamer) {
            const auto& t = theirs[clients];
            // The GStreamer row fills the columns it does not measure with "-".
            std::printf("%-8d %-10s %14.0f %12.0f %14.0f %12s %22s %22s %10.0f\n", clients,
                        "gstreamer", median(t, [](const Figures& f) { return f.relayPerFrameUs; }),
                        median(t, [](const Figures& f) { return f.relayPerSecondUs; }),
                        median(t, [](const Figures& f) { return f.clientPerFrameUs; }), "-", "-",
                        "-", median(t, floorOf));
            std::printf(
                "%-8s (shmsink pipeline %.0f us/s minus the same without consumers %.0f us/s"
                " in the same window; videotestsrc ! fakesink %.0f us/s)\n",
                "", median(t, [](const Figures& f) { return f.producerPerSecondUs; }),
                median(t, [](const Figures& f) { return f.alonePerSecondUs; }),
                median(t, [](const Figures& f) { return f.fakesinkPerSecondUs; }));
        }
    }

    // Per round: a value from that round's figures, or nothing when a side
    // did not run or a denominator is not positive.
    auto perRound = [&](auto value) {
        std::vector<double> values;
        for (int round = 0; round < options.rounds; ++round) {
            if (const std::optional<double> v = value(round)) {
                values.push_back(*v);
            }
        }
        return spreadOf(values);
    };
    // Null when the client count has no entry or that round's run is not ok.
    auto oursIn = [&](int clients, int round) -> const Figures* {
        const auto it = ours.find(clients);
        return it != ours.end() && it->second[static_cast<std::size_t>(round)].ok
                   ? &it->second[static_cast<std::size_t>(round)]
                   : nullptr;
    };
    auto theirsIn = [&](int clients, int round) -> const Figures* {
        const auto it = theirs.find(clients);
        return it != theirs.end() && it->second[static_cast<std::size_t>(round)].ok
                   ? &it->second[static_cast<std::size_t>(round)]
                   : nullptr;
    };
    // No value when the denominator is 0 or negative, for instance when the floor did not run
    // through the window.
    auto ratio = [](double a, double b) -> std::optional<double> {
        if (b > 0) {
            return a / b;
        }
        return std::nullopt;
    };
    // A figure with its unit: "1.23x", "+22 us", "5.44 ms".
    struct Unit {
        int decimals;
        bool sign;
        const char* suffix;
    };
    const Unit times{2, false, "x"};
    // The precision comes from unit.decimals via "%.*f", and the sign flag forces a leading + or
    // -. Example: Unit{0, true, " us"} with 22.4 gives "+22 us".
    auto shown = [](double value, const Unit& unit) {
        char text[48];
        if (unit.sign) {
            std::snprintf(text, sizeof text, "%+.*f%s", unit.decimals, value, unit.suffix);
        } else {
            std::snprintf(text, sizeof text, "%.*f%s", unit.decimals, value, unit.suffix);
        }
        return std::string(text);
    };
    auto print = [&](const char* label, const Spread& spread, const Unit& unit) {
        if (spread.count == 0) {
            std::printf("  %-68s no round measured it\n", label);
            return;
        }
        std::printf("  %-68s %9s  (%s to %s, %zu round(s))\n", label,
                    shown(spread.median, unit).c_str(), shown(spread.min, unit).c_str(),
                    shown(spread.max, unit).c_str(), spread.count);
    };
    // With the default list, low is 1 and high is 16.
    const int low = options.clients.front();
    const int high = options.clients.back();
    char label[128];
    std::printf(
        "\ngoals: median over the rounds (min to max); each round's figure from one window "
        "(to the floor) or one round (to GStreamer)\n");
    std::snprintf(label, sizeof label,
                  "extension CPU per second, %d client(s) / timerfd floor:", low);
    // Both figures come from the same window, so the ratio uses the floor that ran beside that
    // very measurement.
    print(label, perRound([&](int r) -> std::optional<double> {
              const Figures* o = oursIn(low, r);
              return o ? ratio(o->relayPerSecondUs, o->floorPerSecondUs) : std::nullopt;
          }),
          times);
    if (haveGStreamer) {
        for (int clients : options.clients) {
            std::snprintf(label, sizeof label,
                          "extension per frame / shmsink side, %2d client(s):", clients);
            // Ours and GStreamer from the same round, whose windows ran one after the other.
            print(label, perRound([&](int r) -> std::optional<double> {
                      const Figures* o = oursIn(clients, r);
                      const Figures* t = theirsIn(clients, r);
                      return o && t ? ratio(o->relayPerFrameUs, t->relayPerFrameUs) : std::nullopt;
                  }),
                  times);
        }
    }
    // A linear slope between the two ends. Example: 150 us per frame with 1 client and 300 with 16
    // gives (300 − 150) / 15 = 10, printed as "+10 us".
    if (high > low) {
        print("each extra capture client, extension CPU per frame:",
              perRound([&](int r) -> std::optional<double> {
                  const Figures* a = oursIn(low, r);
                  const Figures* b = oursIn(high, r);
                  if (a && b) {
                      return (b->relayPerFrameUs - a->relayPerFrameUs) / (high - low);
                  }
                  return std::nullopt;
              }),
              Unit{0, true, " us"});
    }
    std::snprintf(label, sizeof label,
                  "context switches in the extension per forwarded frame, %d client(s):", low);
    print(label, perRound([&](int r) -> std::optional<double> {
              const Figures* o = oursIn(low, r);
              return o ? std::optional<double>(o->switchesPerFrame) : std::nullopt;
          }),
          Unit{1, false, ""});
    std::snprintf(label, sizeof label, "  of them wake-ups (voluntary), %d client(s):", low);
    print(label, perRound([&](int r) -> std::optional<double> {
              const Figures* o = oursIn(low, r);
              return o ? std::optional<double>(o->wakeUpsPerFrame) : std::nullopt;
          }),
          Unit{1, false, ""});
    if (haveGStreamer) {
        std::snprintf(label, sizeof label,
                      "capture client per frame / shmsrc consumer, %d client(s):", low);
        print(label, perRound([&](int r) -> std::optional<double> {
                  const Figures* o = oursIn(low, r);
                  const Figures* t = theirsIn(low, r);
                  return o && t ? ratio(o->clientPerFrameUs, t->clientPerFrameUs) : std::nullopt;
              }),
              times);
    }
    std::snprintf(label, sizeof label, "capture client wake-ups per frame, %d client(s):", low);
    print(label, perRound([&](int r) -> std::optional<double> {
              const Figures* o = oursIn(low, r);
              return o ? std::optional<double>(o->clientWakeUpsPerFrame) : std::nullopt;
          }),
          Unit{1, false, ""});
    if (haveGStreamer) {
        std::snprintf(label, sizeof label,
                      "  shmsrc consumer wake-ups per frame, %d client(s):", low);
        print(label, perRound([&](int r) -> std::optional<double> {
                  const Figures* t = theirsIn(low, r);
                  return t ? std::optional<double>(t->clientWakeUpsPerFrame) : std::nullopt;
              }),
              Unit{1, false, ""});
    }
    // The goal's enqueue -> capture client is no single figure here: the
    // two halves are measured apart (the camera's notices, the client's
    // own summary).
    const std::pair<const char*, Percentiles Figures::*> halves[] = {
        {"enqueue -> forward", &Figures::toForwardMs},
        {"forward -> capture client", &Figures::toClientMs}};
    const std::pair<const char*, double Percentiles::*> quantiles[] = {{"p50", &Percentiles::p50},
                                                                       {"p99", &Percentiles::p99}};
    for (const auto& [half, latency] : halves) {
        for (const auto& [name, quantile] : quantiles) {
            std::snprintf(label, sizeof label, "latency %s, %d client(s), %s:", half, low, name);
            // The structured bindings are copied into named captures (l, q) because a C++17 lambda
            // cannot capture a structured binding.
            print(label, perRound([&, l = latency, q = quantile](int r) -> std::optional<double> {
                      const Figures* o = oursIn(low, r);
                      // Picks the half with l, then its quantile with q, from that round's ok
                      // figures.
                      return o ? std::optional<double>((o->*l).*q) : std::nullopt;
                  }),
                  Unit{2, false, " ms"});
        }
    }
    std::printf(
        "  %-68s not measured: the bench relies on the buffers crossing as sealed\n"
        "  %-68s memfds that each process maps (no pixels on the sockets)\n",
        "pixel bytes copied between processes:", "");
    std::error_code ignored;
    // Errors are ignored. The Floor's destructor runs after this, at the end of main, and stops
    // the child then.
    std::filesystem::remove_all(scratch, ignored);
    return 0;
}
