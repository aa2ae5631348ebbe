// What the camera's PipeWire node costs, with real processes in a private
// PipeWire session (scripts/pipewire-session.sh):
//  1. FrameWriter alone (this process): one 1920x1080 frame written into a
//     PipeWire-sized buffer as NV12 (the copy every frame to PipeWire costs)
//     and as I420 (the copy with the chroma split);
//  2. the camera extension's CPU per placeholder frame, the same run, over
//     one window with one orvik capture client (client library, in this
//     process) and one window with one PipeWire consumer (gst-launch-1.0
//     pipewiresrc ! fakesink): the sum of its threads' schedstat run time
//     over the window, per frame the consumer received;
//  3. latency from the feeder's enqueue (this process, client library) to
//     the buffer reaching GStreamer: pipewiresrc ! identity silent=false
//     prints one line per buffer, read as it comes (line-buffered); each
//     buffer belongs to the newest frame enqueued before it arrived;
//  4. bytes copied per frame, from the node's own figures in the camera's
//     log when its consumer goes.
//
//  5. side by side, pinned, alternating, N rounds: our node (the camera's
//     placeholder frames), a native producer that renders into PipeWire's
//     buffers (videotestsrc ! pipewiresink) and one that copies every frame
//     (... ! identity drop-allocation=true ! pipewiresink); per frame the
//     producer's, the PipeWire daemon's and the consumer's CPU (pipewiresrc
//     ! fakesink), and the frames a slow consumer (gst-launch -v printing a
//     line per buffer) missed; the ratios.
//
//  6. a slow consumer (pipewire_lean_peer consumer: it takes the oldest
//     frame and keeps it 40 ms) on our node and on a lean native producer
//     (pipewire_lean_peer producer: libpipewire alone, one memcpy a frame),
//     alternating, N rounds: the age of the frames it takes, the frames it
//     never got, the producer's and the daemon's CPU and wake-ups.
//
//  7. with --baseline-build DIR: the whole PipeWire path of the camera
//     through the camera gate (this build: camera + gate processes) beside
//     the camera that published its node itself (the camera extension of
//     the build in DIR, made from the source before the gate), in turn,
//     N rounds, fed at 30 fps with one PipeWire consumer: CPU per frame
//     of the camera (+ gate), and latency from the camera's frame (as a
//     capture client in this process receives it) to the buffer reaching
//     GStreamer, p50 and p99.
//
// The producer "our node" is the camera and the camera gate together
// (the gate publishes the camera's node).
//
//   pipewire_bench [--seconds S] [--rounds N] [--side-by-side | --slow-consumer]
//                  [--baseline-build DIR [--gate-only]]
//     (S: each window, default 5; N: default 3; --side-by-side: only 5;
//      --slow-consumer: only 6; --gate-only: only 7)
#include <dirent.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/process_cpu.h"
#include "platform/media/host_clock.h"
#include "platform/media/pixel_buffer_pool.h"
#include "platform/pipewire/camera_node_description.h"
#include "platform/pipewire/frame_writer.h"
#include "shared/orvik_config.h"
#include "tests/pipewire/pipewire_session.h"
#include "tests/sink_process/capture_client.h"
#include "tests/sink_process/child_process.h"
#include "tests/sink_process/extension_process.h"
#include "tests/sink_process/sink_feeder.h"

namespace {

using namespace std::chrono_literals;
using orvik::bench::schedCpuNanoseconds;
using orvik::pipewiretest::PipeWireSession;
using orvik::sinktest::CaptureClient;
using orvik::sinktest::ChildProcess;
using orvik::sinktest::ExtensionProcess;
using orvik::sinktest::SinkFeeder;
namespace media = platform::media;
using platform::pipewire::FrameWriter;
using platform::pipewire::NodeMode;
using platform::pipewire::NodePixelFormat;

std::uint64_t now() {
    return media::monotonicNanoseconds();
}

// The camera gate serving the current runtime folder (it notes its pid in
// its lock file), 0 when none runs.
pid_t gatePid() {
    const char* runtime = std::getenv("CMIO_RUNTIME_DIR");
    std::ifstream in(std::string(runtime != nullptr ? runtime : "") + "/camera-gate.lock");
    pid_t pid = 0;
    in >> pid;
    return pid > 0 && ::kill(pid, 0) == 0 ? pid : 0;
}

// CPU time of the camera and of the gate that publishes its node.
std::uint64_t cameraPathCpu(pid_t camera, pid_t gate) {
    return schedCpuNanoseconds(camera) + (gate > 0 ? schedCpuNanoseconds(gate) : 0);
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

// gst-launch-1.0 reading the node; with `lines`, one line per buffer.
std::unique_ptr<ChildProcess> startGst(bool lines) {
    ChildProcess::Options options;
    options.argv = {PipeWireSession::program("stdbuf"), "-oL",
                    PipeWireSession::program("gst-launch-1.0")};
    if (lines) {
        options.argv.push_back("-v");
    }
    for (const char* part : {"pipewiresrc", "!", "video/x-raw,format=NV12", "!"}) {
        options.argv.push_back(part);
    }
    options.argv.insert(options.argv.begin() + static_cast<long>(options.argv.size()) - 3,
                        "target-object=" + PipeWireSession::cameraNodeName());
    if (lines) {
        options.argv.push_back("identity");
        options.argv.push_back("silent=false");
        options.argv.push_back("!");
    }
    // No clock sync: a buffer's line comes when pipewiresrc hands it over.
    options.argv.push_back("fakesink");
    options.argv.push_back("sync=false");
    std::string error;
    auto gst = ChildProcess::spawn(options, &error);
    if (!gst) {
        std::fprintf(stderr, "cannot start gst-launch-1.0: %s\n", error.c_str());
    }
    return gst;
}

// Reads a gst's lines on a thread of its own and notes when each buffer's
// line arrived.
class BufferLines {
public:
    explicit BufferLines(ChildProcess& gst) : gst_(gst), thread_([this] { run(); }) {}
    ~BufferLines() {
        stop_ = true;
        thread_.join();
    }
    std::vector<std::uint64_t> arrivals() const {
        std::lock_guard lock(mutex_);
        return arrivals_;
    }
    // Until `count` buffers have arrived, or `timeout` has passed.
    void waitFor(std::size_t count, std::chrono::seconds timeout) const {
        const auto settle = std::chrono::steady_clock::now() + timeout;
        while (arrivals().size() < count && std::chrono::steady_clock::now() < settle) {
            std::this_thread::sleep_for(20ms);
        }
    }

private:
    void run() {
        while (!stop_) {
            const auto line = gst_.readLine(100ms);
            if (line && line->find("chain") != std::string::npos) {
                const std::uint64_t t = now();
                std::lock_guard lock(mutex_);
                arrivals_.push_back(t);
            }
        }
    }

    ChildProcess& gst_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::uint64_t> arrivals_;
    std::thread thread_;
};

void benchFrameWriter() {
    const media::CVPixelBufferPoolRef pool = OrvikConfig::makePixelBufferPool();
    media::CVPixelBufferRef picture;
    media::CVPixelBufferPoolCreatePixelBuffer(pool, &picture);
    const NodeMode modes[] = {
        {NodePixelFormat::nv12, OrvikConfig::width, OrvikConfig::height, 30, 1},
        {NodePixelFormat::i420, OrvikConfig::width, OrvikConfig::height, 30, 1},
        {NodePixelFormat::yuy2, OrvikConfig::width, OrvikConfig::height, 30, 1},
        {NodePixelFormat::nv12, 1280, 720, 30, 1},
        {NodePixelFormat::yuy2, 640, 480, 30, 1},
    };
    for (const NodeMode& mode : modes) {
        auto writer = FrameWriter::create(OrvikConfig::width, OrvikConfig::height, mode);
        std::vector<std::uint8_t> out(mode.frameSize());
        std::vector<double> perFrame;
        for (int round = 0; round < 9; ++round) {
            const std::uint64_t start = now();
            constexpr int kFrames = 60;
            for (int i = 0; i < kFrames; ++i) {
                writer->write(*picture, out.data(), out.size());
            }
            perFrame.push_back(static_cast<double>(now() - start) / kFrames / 1000.0);
        }
        std::printf("FrameWriter %-20s %8.0f us per frame (median of 9 x 60, hot), %s\n",
                    mode.text().c_str(), percentile(perFrame, 0.5),
                    writer->converts() ? "libswscale" : "copy");
    }
}

// The extension's CPU time per frame its consumer got over `window`;
// `delivered` counts the consumer's frames so far.
void printCpuPerFrame(const char* consumer, pid_t extension, std::chrono::milliseconds window,
                      const std::function<std::size_t()>& delivered) {
    const std::size_t frames0 = delivered();
    const pid_t gate = gatePid();
    const std::uint64_t cpu0 = cameraPathCpu(extension, gate);
    std::this_thread::sleep_for(window);
    const std::uint64_t cpu = cameraPathCpu(extension, gate) - cpu0;
    const std::size_t frames = delivered() - frames0;
    std::printf("camera + gate CPU, %s %zu frames, %.0f us per frame\n", consumer, frames,
                frames ? static_cast<double>(cpu) / 1000.0 / static_cast<double>(frames) : 0.0);
}

// ---- Side by side: our node and native PipeWire producers ----------------

// Pins every thread of a process to one CPU (threads made later inherit it
// from the thread that makes them).
void pin(pid_t pid, int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* dir = opendir(tasks.c_str())) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') {
                sched_setaffinity(std::atoi(entry->d_name), sizeof set, &set);
            }
        }
        closedir(dir);
    }
}

struct Producer {
    const char* name;
    std::string node;
    std::vector<std::string> pipeline;  // empty: the camera extension
};

// gst-launch-1.0 `parts`, optionally line-buffered with -v (one line per
// buffer from an identity element: the slow consumer).
std::unique_ptr<ChildProcess> startGstPipeline(std::vector<std::string> parts, bool lines) {
    ChildProcess::Options options;
    options.argv = {PipeWireSession::program("stdbuf"), "-oL",
                    PipeWireSession::program("gst-launch-1.0")};
    if (lines) {
        options.argv.push_back("-v");
    }
    options.argv.insert(options.argv.end(), parts.begin(), parts.end());
    if (!lines) {
        options.stdoutPath = "/dev/null";
    }
    std::string error;
    auto gst = ChildProcess::spawn(options, &error);
    if (!gst) {
        std::fprintf(stderr, "cannot start gst-launch-1.0: %s\n", error.c_str());
    }
    return gst;
}

std::vector<std::string> consumerPipeline(const std::string& node, bool slow) {
    std::vector<std::string> parts = {"pipewiresrc", "target-object=" + node, "!",
                                      "video/x-raw,format=NV12,width=1920,height=1080", "!"};
    if (slow) {
        parts.insert(parts.end(), {"identity", "silent=false", "!"});
    }
    parts.insert(parts.end(), {"fakesink", "sync=false"});
    return parts;
}

struct Figures {
    double producer = 0, daemon = 0, consumer = 0;  // us per frame
    double slowMissing = 0;                         // of the frames in the window
    double slowWindowFrames = 0;
};

// Our node's counts from the last figures it logged (cumulative): frames
// skipped for want of a free buffer.
struct NodeCounts {
    unsigned long long skipped = 0;
    std::size_t lines = 0;  // figure lines logged so far
};

NodeCounts nodeCounts(const std::string& log) {
    NodeCounts counts;
    for (auto at = log.find("frames offered"); at != std::string::npos;
         at = log.find("frames offered", at + 1)) {
        ++counts.lines;
    }
    const auto at = log.rfind("frames offered");
    if (at != std::string::npos) {
        const auto begin = log.rfind(':', at) + 2;
        std::sscanf(log.c_str() + begin,
                    "%*u frames offered, %*u sent (%*u converted), %llu skipped", &counts.skipped);
    }
    return counts;
}

// The camera's log so far (our node's figures are read from it).
using LogReader = std::function<std::string()>;

void stopChild(std::unique_ptr<ChildProcess>& child) {
    if (child) {
        child->signal(SIGTERM);
        if (!child->waitForExit(5s)) {
            child->signal(SIGKILL);
            child->waitForExit(5s);
        }
        child.reset();
    }
}

// One producer: one window with a plain consumer (CPU per frame of the
// producer, the daemon and the consumer, at the nominal 30 fps), then one
// with the slow consumer (frames it did not get).
bool measure(const Producer& producer, pid_t cameraPid, pid_t daemonPid,
             std::chrono::milliseconds window, const LogReader& cameraLog, Figures* out) {
    const double frames = 30.0 * static_cast<double>(window.count()) / 1000.0;
    // A native producer is started afresh for each consumer: pipewiresink
    // does not stream again once its only consumer went.
    std::unique_ptr<ChildProcess> native;
    auto startProducer = [&]() -> pid_t {
        if (producer.pipeline.empty()) {
            return cameraPid;
        }
        native = startGstPipeline(producer.pipeline, false);
        if (!native || !PipeWireSession::waitForNode(producer.node, true)) {
            std::fprintf(stderr, "no node %s\n", producer.node.c_str());
            return 0;
        }
        return native->pid();
    };
    auto stopProducer = [&] {
        if (native) {
            stopChild(native);
            PipeWireSession::waitForNode(producer.node, false);
        }
    };
    pin(daemonPid, 2);
    // Our node's producer is the camera and the gate.
    const pid_t gate = producer.pipeline.empty() ? gatePid() : 0;
    {
        const pid_t producerPid = startProducer();
        auto consumer = producerPid != 0
                            ? startGstPipeline(consumerPipeline(producer.node, false), false)
                            : nullptr;
        if (!consumer) {
            return false;
        }
        std::this_thread::sleep_for(1500ms);  // linked, streaming, threads made
        pin(consumer->pid(), 3);
        pin(producerPid, 1);
        if (gate > 0) {
            pin(gate, 1);
        }
        std::this_thread::sleep_for(500ms);
        const std::uint64_t p0 = cameraPathCpu(producerPid, gate);
        const std::uint64_t d0 = schedCpuNanoseconds(daemonPid);
        const std::uint64_t c0 = schedCpuNanoseconds(consumer->pid());
        std::this_thread::sleep_for(window);
        out->producer =
            static_cast<double>(cameraPathCpu(producerPid, gate) - p0) / 1000.0 / frames;
        out->daemon = static_cast<double>(schedCpuNanoseconds(daemonPid) - d0) / 1000.0 / frames;
        out->consumer =
            static_cast<double>(schedCpuNanoseconds(consumer->pid()) - c0) / 1000.0 / frames;
        stopChild(consumer);
        stopProducer();
    }
    {
        const pid_t producerPid = startProducer();
        auto consumer = producerPid != 0
                            ? startGstPipeline(consumerPipeline(producer.node, true), true)
                            : nullptr;
        if (!consumer) {
            return false;
        }
        const NodeCounts nodeBefore = nodeCounts(cameraLog());
        {
            BufferLines lines(*consumer);
            lines.waitFor(15, 10s);
            pin(consumer->pid(), 3);
            pin(producerPid, 1);
            if (gate > 0) {
                pin(gate, 1);
            }
            const std::size_t before = lines.arrivals().size();
            std::this_thread::sleep_for(window);
            const std::size_t got = lines.arrivals().size() - before;
            out->slowWindowFrames = frames;
            out->slowMissing = std::max(0.0, frames - static_cast<double>(got));
        }
        stopChild(consumer);
        stopProducer();
        if (producer.pipeline.empty()) {
            // Logged when the consumer went: the whole slow run, not only the window.
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            NodeCounts nodeAfter = nodeCounts(cameraLog());
            while (nodeAfter.lines <= nodeBefore.lines &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(50ms);
                nodeAfter = nodeCounts(cameraLog());
            }
            std::printf("    our node, slow run: %llu skipped (no free buffer)\n",
                        nodeAfter.skipped - nodeBefore.skipped);
        }
    }
    return true;
}

pid_t daemonPidOf(const PipeWireSession& session) {
    std::ifstream in(session.runtimeDir() + "/.session/pipewire.pid");
    pid_t pid = 0;
    in >> pid;
    return pid;
}

void sideBySide(const PipeWireSession& session, pid_t cameraPid, const LogReader& cameraLog,
                int rounds, std::chrono::milliseconds window) {
    const std::string caps = "video/x-raw,format=NV12,width=1920,height=1080,framerate=30/1";
    auto native = [&](const char* node, bool copying) {
        std::vector<std::string> parts = {
            "videotestsrc", "is-live=true", "pattern=black", "!", caps, "!"};
        if (copying) {
            parts.insert(parts.end(), {"identity", "drop-allocation=true", "!"});
        }
        parts.insert(parts.end(), {"pipewiresink", "mode=provide",
                                   std::string("stream-properties=props,media.class=Video/Source,"
                                               "media.role=Camera,node.name=") +
                                       node});
        return parts;
    };
    const Producer producers[] = {
        {"orvik node", PipeWireSession::cameraNodeName(), {}},
        {"native, renders into PipeWire's buffers", "bench.render", native("bench.render", false)},
        {"native, copies (drop-allocation)", "bench.copy", native("bench.copy", true)},
    };
    constexpr std::size_t kCount = std::size(producers);
    std::vector<std::vector<Figures>> all(kCount);
    const pid_t daemon = daemonPidOf(session);
    std::printf(
        "\nside by side, one consumer at 1920x1080 NV12, pinned (producer CPU 1, daemon "
        "CPU 2, consumer CPU 3), %d rounds, each producer in turn (order rotated):\n",
        rounds);
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t k = 0; k < kCount; ++k) {
            const std::size_t i = (k + static_cast<std::size_t>(round)) % kCount;
            Figures f;
            if (!measure(producers[i], cameraPid, daemon, window, cameraLog, &f)) {
                continue;
            }
            all[i].push_back(f);
            std::printf(
                "  round %d %-42s producer %5.0f us  daemon %4.0f us  consumer %5.0f "
                "us per frame; slow consumer missed %.0f of %.0f\n",
                round + 1, producers[i].name, f.producer, f.daemon, f.consumer, f.slowMissing,
                f.slowWindowFrames);
        }
    }
    auto median = [](const std::vector<Figures>& v, double Figures::*field) {
        std::vector<double> values;
        for (const Figures& f : v) {
            values.push_back(f.*field);
        }
        return percentile(values, 0.5);
    };
    std::printf("medians:\n");
    for (std::size_t i = 0; i < kCount; ++i) {
        std::printf(
            "  %-42s producer %5.0f us  daemon %4.0f us  consumer %5.0f us; slow "
            "consumer missed %.0f\n",
            producers[i].name, median(all[i], &Figures::producer), median(all[i], &Figures::daemon),
            median(all[i], &Figures::consumer), median(all[i], &Figures::slowMissing));
    }
    const double copyProducer = median(all[2], &Figures::producer);
    const double copyConsumer = median(all[2], &Figures::consumer);
    const double renderConsumer = median(all[1], &Figures::consumer);
    if (copyProducer > 0 && copyConsumer > 0 && renderConsumer > 0) {
        std::printf(
            "ratios: producer orvik / native copying %.2f; consumer orvik / native "
            "copying %.2f, / native rendering %.2f; daemon orvik / native copying %.2f\n",
            median(all[0], &Figures::producer) / copyProducer,
            median(all[0], &Figures::consumer) / copyConsumer,
            median(all[0], &Figures::consumer) / renderConsumer,
            median(all[0], &Figures::daemon) / median(all[2], &Figures::daemon));
    }
}

// ---- A slow consumer: our node beside a lean native producer --------------

// What a consumer that takes 40 ms a frame (pipewire_lean_peer consumer)
// got over one window, and what the producer and the PipeWire daemon spent
// meanwhile.
struct SlowFigures {
    double frames = 0, lost = 0, idleMs = 0;  // taken, never got, without a frame
    double ageP50 = 0, ageP90 = 0;            // ms from the frame's time to its taking
    double producerMs = 0, daemonMs = 0;      // CPU over the window
    double producerWakeUps = 0, daemonWakeUps = 0;
};

std::string leanPeer() {
    return std::string(ORVIK_BENCH_BUILD_DIR) + "/bench/pipewire_lean_peer";
}

// One window of the slow consumer on `node`.
bool measureSlowConsumer(const std::string& node, pid_t producerPid, bool producerIsCamera,
                         pid_t daemonPid, double seconds, SlowFigures* out) {
    ChildProcess::Options options;
    options.argv = {leanPeer(), "consumer", node, "40", "2", std::to_string(seconds)};
    std::string error;
    auto consumer = ChildProcess::spawn(options, &error);
    if (!consumer) {
        std::fprintf(stderr, "cannot start the lean consumer: %s\n", error.c_str());
        return false;
    }
    auto waitForLine = [&](const char* start, std::chrono::seconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto line = consumer->readLine(200ms);
            if (line && line->rfind(start, 0) == 0) {
                return *line;
            }
            if (!line && !consumer->isRunning()) {
                break;
            }
        }
        return std::string();
    };
    if (waitForLine("window", 20s).empty()) {
        std::fprintf(stderr, "the lean consumer got no frames from %s\n", node.c_str());
        return false;
    }
    // Our node's producer is the camera and the gate that publishes its node.
    const pid_t gate = producerIsCamera ? gatePid() : 0;
    auto producerSwitches = [&] {
        return orvik::bench::contextSwitches(producerPid).voluntary +
               (gate > 0 ? orvik::bench::contextSwitches(gate).voluntary : 0);
    };
    const std::uint64_t p0 = cameraPathCpu(producerPid, gate);
    const std::uint64_t d0 = schedCpuNanoseconds(daemonPid);
    const auto pw0 = producerSwitches();
    const auto dw0 = orvik::bench::contextSwitches(daemonPid).voluntary;
    const std::string figures =
        waitForLine("frames", std::chrono::seconds(static_cast<long>(seconds) + 20));
    out->producerMs = static_cast<double>(cameraPathCpu(producerPid, gate) - p0) / 1e6;
    out->daemonMs = static_cast<double>(schedCpuNanoseconds(daemonPid) - d0) / 1e6;
    out->producerWakeUps = static_cast<double>(producerSwitches() - pw0);
    out->daemonWakeUps =
        static_cast<double>(orvik::bench::contextSwitches(daemonPid).voluntary - dw0);
    consumer->waitForExit(5s);
    return std::sscanf(figures.c_str(), "frames %lf lost %lf age_p50 %lf age_p90 %lf idle %lf",
                       &out->frames, &out->lost, &out->ageP50, &out->ageP90, &out->idleMs) == 5;
}

void slowConsumerSideBySide(const PipeWireSession& session, pid_t cameraPid,
                            const LogReader& cameraLog, int rounds, double seconds) {
    const pid_t daemon = daemonPidOf(session);
    const char* names[] = {"orvik node", "lean native producer"};
    std::vector<SlowFigures> all[2];
    std::printf(
        "\nslow consumer (takes the oldest frame, 40 ms each, 8 buffers asked), %.0f s "
        "windows, our node and a lean native producer in turn (order alternated), %d rounds:\n",
        seconds, rounds);
    for (int round = 0; round < rounds; ++round) {
        for (int k = 0; k < 2; ++k) {
            const int i = (k + round) % 2;
            std::unique_ptr<ChildProcess> native;
            std::string node = PipeWireSession::cameraNodeName();
            pid_t producer = cameraPid;
            if (i == 1) {
                node = "bench.lean";
                ChildProcess::Options options;
                options.argv = {leanPeer(), "producer", node};
                std::string error;
                native = ChildProcess::spawn(options, &error);
                if (!native || !PipeWireSession::waitForNode(node, true)) {
                    std::fprintf(stderr, "no lean producer: %s\n", error.c_str());
                    return;
                }
                producer = native->pid();
            }
            const NodeCounts before = nodeCounts(cameraLog());
            SlowFigures f;
            const bool measured = measureSlowConsumer(node, producer, i == 0, daemon, seconds, &f);
            if (native) {
                stopChild(native);
                PipeWireSession::waitForNode(node, false);
            }
            if (!measured) {
                continue;
            }
            all[i].push_back(f);
            std::printf(
                "  round %d %-21s frame age p50 %5.1f ms p90 %5.1f ms; %3.0f frames, %3.0f lost, "
                "idle %4.0f ms; producer %6.1f ms CPU %5.0f wake-ups; daemon %6.1f ms CPU %5.0f "
                "wake-ups\n",
                round + 1, names[i], f.ageP50, f.ageP90, f.frames, f.lost, f.idleMs, f.producerMs,
                f.producerWakeUps, f.daemonMs, f.daemonWakeUps);
            if (i == 0) {
                // Logged when the consumer went.
                const auto deadline = std::chrono::steady_clock::now() + 5s;
                NodeCounts after = nodeCounts(cameraLog());
                while (after.lines <= before.lines && std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(50ms);
                    after = nodeCounts(cameraLog());
                }
                std::printf("    our node, whole run: %llu skipped (no free buffer)\n",
                            after.skipped - before.skipped);
            }
        }
    }
    auto median = [](const std::vector<SlowFigures>& v, double SlowFigures::*field) {
        std::vector<double> values;
        for (const SlowFigures& f : v) {
            values.push_back(f.*field);
        }
        return percentile(values, 0.5);
    };
    std::printf("medians:\n");
    for (int i = 0; i < 2; ++i) {
        std::printf(
            "  %-21s frame age p50 %5.1f ms; lost %3.0f; producer %6.1f ms CPU %5.0f wake-ups; "
            "daemon %6.1f ms CPU %5.0f wake-ups\n",
            names[i], median(all[i], &SlowFigures::ageP50), median(all[i], &SlowFigures::lost),
            median(all[i], &SlowFigures::producerMs), median(all[i], &SlowFigures::producerWakeUps),
            median(all[i], &SlowFigures::daemonMs), median(all[i], &SlowFigures::daemonWakeUps));
    }
    auto ratio = [&](double SlowFigures::*field) {
        const double native = median(all[1], field);
        return native > 0 ? median(all[0], field) / native : 0.0;
    };
    std::printf(
        "ratios ours / lean native: frame age p50 %.2f; lost %.2f; producer CPU %.2f, wake-ups "
        "%.2f; daemon CPU %.2f, wake-ups %.2f\n",
        ratio(&SlowFigures::ageP50), ratio(&SlowFigures::lost), ratio(&SlowFigures::producerMs),
        ratio(&SlowFigures::producerWakeUps), ratio(&SlowFigures::daemonMs),
        ratio(&SlowFigures::daemonWakeUps));
}

// ---- The camera gate beside the camera that published its own node ------

struct PathFigures {
    double cpu = 0;           // camera (+ gate) per frame the consumer got, us
    double p50 = 0, p99 = 0;  // feeder enqueue -> pipewiresrc buffer, ms
    std::size_t buffers = 0;
};

// Feeds the camera at 30 fps for `window` (after a second of warm-up);
// calls `started` when the measured part begins. The enqueue times.
std::vector<std::uint64_t> feedAtThirtyFps(SinkFeeder& feeder, std::chrono::milliseconds window,
                                           const std::function<void()>& started) {
    const auto period = std::chrono::nanoseconds(1000000000 / 30);
    const std::size_t warmUp = 30;
    const auto total = warmUp + static_cast<std::size_t>(window.count() * 30 / 1000);
    std::vector<std::uint64_t> enqueued;
    auto next = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < total; ++i) {
        std::this_thread::sleep_until(next);
        next += period;
        if (i == warmUp) {
            started();
        }
        const std::uint64_t t = now();
        const auto status =
            feeder.enqueue(static_cast<std::uint32_t>(i + 1),
                           media::CMTimeMake(static_cast<std::int64_t>(t), 1000000000));
        if (i >= warmUp && status == platform::kNoErr) {
            enqueued.push_back(t);
        }
    }
    return enqueued;
}

// One camera (the extension of `buildDir`), fed at 30 fps, one PipeWire
// consumer reading its node: one window for the CPU of the camera (and its
// gate) per frame the consumer got, then one for the latency from the
// camera's frame to the consumer. The camera's frame is timed by a capture
// client in this process (its frames come off the camera's socket as the
// camera sends them): each consumer buffer belongs to the newest frame that
// reached the capture client before it. (Timing from the feeder's enqueue
// instead would add the wait for the camera's next frame tick, up to 33 ms.)
bool measurePath(const std::string& buildDir, std::chrono::milliseconds window, PathFigures* out) {
    const std::string ownBuild = std::getenv("ORVIK_BUILD_DIR");
    ::setenv("ORVIK_BUILD_DIR", buildDir.c_str(), 1);
    std::string error;
    auto camera = ExtensionProcess::start(&error);
    ::setenv("ORVIK_BUILD_DIR", ownBuild.c_str(), 1);
    if (!camera || !PipeWireSession::waitForNode(PipeWireSession::cameraNodeName(), true)) {
        std::fprintf(stderr, "no camera node from %s: %s\n", buildDir.c_str(), error.c_str());
        return false;
    }
    auto feeder = SinkFeeder::open(camera->streams(), &error);
    if (!feeder || feeder->start() != platform::kNoErr) {
        std::fprintf(stderr, "no feeder: %s\n", error.c_str());
        return false;
    }
    auto gst = startGst(true);
    if (!gst) {
        return false;
    }
    {
        BufferLines lines(*gst);
        lines.waitFor(15, 10s);
        const pid_t gate = gatePid();
        std::size_t arrivalsAtStart = 0;
        std::uint64_t cpu0 = 0;
        feedAtThirtyFps(*feeder, window, [&] {
            arrivalsAtStart = lines.arrivals().size();
            cpu0 = cameraPathCpu(camera->pid(), gate);
        });
        const std::uint64_t cpu = cameraPathCpu(camera->pid(), gate) - cpu0;
        out->buffers = lines.arrivals().size() - arrivalsAtStart;
        out->cpu = out->buffers > 0
                       ? static_cast<double>(cpu) / 1000.0 / static_cast<double>(out->buffers)
                       : 0;

        auto client = CaptureClient::open(camera->streams(), &error);
        if (!client || client->start() != platform::kNoErr) {
            std::fprintf(stderr, "no capture client: %s\n", error.c_str());
            return false;
        }
        std::uint64_t from = 0;
        feedAtThirtyFps(*feeder, window, [&] { from = now(); });
        std::this_thread::sleep_for(200ms);  // the last frames arrive
        std::vector<std::uint64_t> sent;
        for (const auto& frame : client->frames()) {
            sent.push_back(frame.arrival);
        }
        client->stop();
        std::sort(sent.begin(), sent.end());
        std::vector<double> latencies;
        for (const std::uint64_t arrival : lines.arrivals()) {
            if (arrival < from) {
                continue;
            }
            const auto after = std::upper_bound(sent.begin(), sent.end(), arrival);
            if (after != sent.begin()) {
                latencies.push_back(static_cast<double>(arrival - *(after - 1)) / 1e6);
            }
        }
        out->p50 = percentile(latencies, 0.5);
        out->p99 = percentile(latencies, 0.99);
    }
    stopChild(gst);
    feeder->stop();
    feeder.reset();
    camera.reset();
    PipeWireSession::waitForNode(PipeWireSession::cameraNodeName(), false);
    return true;
}

void gateAgainstBaseline(const std::string& baselineBuild, int rounds,
                         std::chrono::milliseconds window) {
    struct Variant {
        const char* name;
        std::string buildDir;
        std::vector<PathFigures> figures;
    } variants[] = {
        {"camera + gate (this build)", std::getenv("ORVIK_BUILD_DIR"), {}},
        {"camera publishing its node (baseline)", baselineBuild, {}},
    };
    std::printf(
        "\nthe camera's whole PipeWire path, fed at 30 fps, one consumer (pipewiresrc ! "
        "NV12 ! identity ! fakesink), %d rounds, in turn (order rotated):\n",
        rounds);
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t k = 0; k < std::size(variants); ++k) {
            Variant& v = variants[(k + static_cast<std::size_t>(round)) % std::size(variants)];
            PathFigures f;
            if (!measurePath(v.buildDir, window, &f)) {
                continue;
            }
            v.figures.push_back(f);
            std::printf(
                "  round %d %-40s %5.0f us CPU per frame (%zu frames); latency p50 %.2f ms, "
                "p99 %.2f ms\n",
                round + 1, v.name, f.cpu, f.buffers, f.p50, f.p99);
        }
    }
    std::printf("medians:\n");
    for (const Variant& v : variants) {
        std::vector<double> cpu, p50, p99;
        for (const PathFigures& f : v.figures) {
            cpu.push_back(f.cpu);
            p50.push_back(f.p50);
            p99.push_back(f.p99);
        }
        std::printf("  %-40s %5.0f us CPU per frame; latency p50 %.2f ms, p99 %.2f ms\n", v.name,
                    percentile(cpu, 0.5), percentile(p50, 0.5), percentile(p99, 0.5));
    }
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 5;
    int rounds = 3;
    bool sideBySideOnly = false;
    bool slowOnly = false;
    bool gateOnly = false;
    std::string baselineBuild;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            rounds = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--side-by-side") == 0) {
            sideBySideOnly = true;
        } else if (std::strcmp(argv[i], "--slow-consumer") == 0) {
            slowOnly = true;
        } else if (std::strcmp(argv[i], "--baseline-build") == 0 && i + 1 < argc) {
            baselineBuild = argv[++i];
        } else if (std::strcmp(argv[i], "--gate-only") == 0) {
            gateOnly = true;
        }
    }
    ::setenv("ORVIK_BUILD_DIR", ORVIK_BENCH_BUILD_DIR, 0);
    ::setenv("ORVIK_SOURCE_DIR", ORVIK_BENCH_SOURCE_DIR, 0);
    ::setenv("ORVIK_LOG", "pipewire", 1);
    const auto window = std::chrono::milliseconds(static_cast<long>(seconds * 1000));

    std::string error;
    auto session = PipeWireSession::create(&error);
    if (!session || !session->start(&error)) {
        std::fprintf(stderr, "no PipeWire session: %s\n", error.c_str());
        return 1;
    }
    if (gateOnly) {
        if (baselineBuild.empty()) {
            std::fprintf(stderr, "--gate-only needs --baseline-build DIR\n");
            return 2;
        }
        gateAgainstBaseline(baselineBuild, rounds, window);
        return 0;
    }

    if (!slowOnly) {
        benchFrameWriter();
    }
    auto camera = ExtensionProcess::start(&error);
    if (!camera || !PipeWireSession::waitForNode(PipeWireSession::cameraNodeName(), true)) {
        std::fprintf(stderr, "no camera node: %s\n", error.c_str());
        return 1;
    }

    if (slowOnly) {
        slowConsumerSideBySide(
            *session, camera->pid(), [&camera] { return camera->logText(); }, rounds, seconds);
        return 0;
    }
    if (sideBySideOnly) {
        sideBySide(
            *session, camera->pid(), [&camera] { return camera->logText(); }, rounds, window);
        return 0;
    }

    // 2a. One orvik capture client.
    {
        auto client = CaptureClient::open(camera->streams(), &error);
        if (!client || client->start() != platform::kNoErr) {
            std::fprintf(stderr, "no capture client: %s\n", error.c_str());
            return 1;
        }
        client->waitUntil([](const CaptureClient::Frames& f) { return f.size() >= 15; }, 10s);
        printCpuPerFrame("one orvik capture client:", camera->pid(), window,
                         [&] { return client->count(); });
        client->stop();
    }
    // 2b. One PipeWire consumer.
    {
        auto gst = startGst(true);
        if (!gst) {
            return 1;
        }
        BufferLines lines(*gst);
        lines.waitFor(15, 10s);
        printCpuPerFrame("one PipeWire consumer:   ", camera->pid(), window,
                         [&] { return lines.arrivals().size(); });
        gst->signal(SIGTERM);
        gst->waitForExit(10s);
    }

    // 3. Feeder enqueue -> pipewiresrc buffer.
    {
        auto feeder = SinkFeeder::open(camera->streams(), &error);
        if (!feeder || feeder->start() != platform::kNoErr) {
            std::fprintf(stderr, "no feeder: %s\n", error.c_str());
            return 1;
        }
        auto gst = startGst(true);
        if (!gst) {
            return 1;
        }
        BufferLines lines(*gst);
        lines.waitFor(15, 10s);
        // Placeholder frames stop 0.5 s after the first fed frame; feed
        // 1 s first, then measure.
        std::vector<std::uint64_t> enqueued;
        std::size_t skipped = 0;
        const auto period = std::chrono::nanoseconds(1000000000 / 30);
        auto next = std::chrono::steady_clock::now();
        const std::size_t warmUp = 30;
        const auto total = warmUp + static_cast<std::size_t>(seconds * 30);
        std::size_t arrivalsAtStart = 0;
        for (std::size_t i = 0; i < total; ++i) {
            std::this_thread::sleep_until(next);
            next += period;
            if (i == warmUp) {
                std::this_thread::sleep_for(200ms);  // the warm-up's last frames arrive
                arrivalsAtStart = lines.arrivals().size();
                next = std::chrono::steady_clock::now();
            }
            const std::uint64_t t = now();
            const auto status =
                feeder->enqueue(static_cast<std::uint32_t>(i + 1),
                                media::CMTimeMake(static_cast<std::int64_t>(t), 1000000000));
            if (i < warmUp) {
                continue;
            }
            if (status == platform::kNoErr) {
                enqueued.push_back(t);
            } else {
                skipped += 1;
            }
        }
        std::this_thread::sleep_for(500ms);
        const auto arrivals = lines.arrivals();
        // Each buffer belongs to the newest frame enqueued before it came
        // (frames come 33 ms apart and the path takes far less); a frame the
        // node skipped has no buffer, so matching in order would not do.
        std::vector<double> latencies;
        for (std::size_t a = arrivalsAtStart; a < arrivals.size(); ++a) {
            const auto after = std::upper_bound(enqueued.begin(), enqueued.end(), arrivals[a]);
            if (after != enqueued.begin()) {
                latencies.push_back(static_cast<double>(arrivals[a] - *(after - 1)) / 1e6);
            }
        }
        std::printf(
            "latency feeder enqueue -> pipewiresrc buffer: %zu enqueued (%zu refused: queue full), "
            "%zu buffers, p50 %.2f ms, p99 %.2f ms\n",
            enqueued.size(), skipped, arrivals.size() - arrivalsAtStart, percentile(latencies, 0.5),
            percentile(latencies, 0.99));
        gst->signal(SIGTERM);
        gst->waitForExit(10s);
        feeder->stop();
    }

    // 4. The node's own figures, logged when its consumer went (the second
    // consumer's line covers both).
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::string figures;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string log = camera->logText();
        std::size_t lines = 0;
        for (auto at = log.find("frames offered"); at != std::string::npos;
             at = log.find("frames offered", at + 1)) {
            ++lines;
        }
        const auto at = log.rfind("frames offered");
        if (lines >= 2 && log.find("bytes written", at) != std::string::npos) {
            const auto begin = log.rfind(':', at) + 2;
            figures = log.substr(begin, log.find('\n', at) - begin);
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    unsigned long long offered = 0, sent = 0, converted = 0, skippedFrames = 0, superseded = 0,
                       bytes = 0;
    if (std::sscanf(figures.c_str(),
                    "%llu frames offered, %llu sent (%llu converted), %llu skipped, %llu "
                    "superseded, %*u thinned out, %llu bytes written",
                    &offered, &sent, &converted, &skippedFrames, &superseded, &bytes) == 6 &&
        sent > 0) {
        std::printf(
            "node figures (all consumers so far): %llu offered, %llu sent, %llu skipped (no "
            "buffer), %llu superseded, %.0f bytes written per frame sent\n",
            offered, sent, skippedFrames, superseded,
            static_cast<double>(bytes) / static_cast<double>(sent));
    } else {
        std::printf("node figures not found in the camera's log\n");
    }

    // 5. The node and native producers side by side.
    sideBySide(
        *session, camera->pid(), [&camera] { return camera->logText(); }, rounds, window);
    // 6. A slow consumer: our node and a lean native producer.
    slowConsumerSideBySide(
        *session, camera->pid(), [&camera] { return camera->logText(); }, rounds, seconds);

    // 7. The gate beside the camera that published its node itself.
    if (!baselineBuild.empty()) {
        camera.reset();
        PipeWireSession::waitForNode(PipeWireSession::cameraNodeName(), false);
        gateAgainstBaseline(baselineBuild, rounds, window);
    }
    return 0;
}
