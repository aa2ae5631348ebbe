// What the frame pusher costs the process it runs in, per frame, at its real
// rate of 30 frames a second: the camera extension runs in its own process
// and drains the sink as it does for the host application, the pusher runs
// here, and this process's CPU time (every thread: the pusher's queue, the
// client library's IO thread) is divided by the frames the sink accepted.
// A second run feeds a sink that never drains, for the cost of a tick that
// finds the queue full (no rendering at all), next to a third: a bare 30 Hz
// timer on a queue of its own, the floor that any tick costs here.
//
// One timed window per run (ORVIK_PUSHER_BENCH_SECONDS, default 10 s) after a
// warm-up of 30 frames (font, pool and buffer mappings made once).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host-app/frame_pusher.h"
#include "platform/cmio/client/hardware.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/timer_source.h"
#include "shared/orvik_config.h"
#include "tests/support/test_provider/provider_process.h"

namespace cmio = platform::cmio;
using orvik::test::ProviderProcess;

namespace {

// Reads CPU time used by every thread of this process, in seconds; callers only subtract two
// readings, so the clock's starting point does not matter.
double processCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// User + system time of another process, from /proc (clock-tick resolution).
double childCpuSeconds(pid_t pid) {
    // fread reads at most sizeof text - 1 bytes, so the zero-filled last byte always ends the
    // string that strrchr and strtod scan.
    char text[1024] = {};
    std::FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (file == nullptr) {
        return 0;
    }
    const std::size_t length = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    // The command name in field 2 is in parentheses and may hold spaces or ')', so counting starts
    // from the last ')', which ends field 2.
    const char* field = std::strrchr(text, ')');
    if (length == 0 || field == nullptr) {
        return 0;
    }
    // After the command come the state (field 3) and more; utime and stime
    // are fields 14 and 15.
    double ticks = 0;
    // field starts at the ')' closing field 2, and each step moves it to the next space, so at
    // index k (k >= 3) field+1 is the start of field k. strtod therefore reads utime at 14 and
    // stime at 15.
    for (int index = 2; index <= 15 && field != nullptr; ++index) {
        if (index == 14 || index == 15) {
            ticks += std::strtod(field + 1, nullptr);
        }
        field = std::strchr(field + 1, ' ');
    }
    // The /proc figures are clock ticks; with 100 ticks a second, a utime of 200 plus an stime of
    // 50 gives 2.5 s.
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// An unset, non-numeric (atof gives 0) or non-positive ORVIK_PUSHER_BENCH_SECONDS falls back to 10
// s.
double windowSeconds() {
    const char* text = std::getenv("ORVIK_PUSHER_BENCH_SECONDS");
    const double seconds = text != nullptr ? std::atof(text) : 10.0;
    return seconds > 0 ? seconds : 10.0;
}

// Counts the pusher's ticks; the bench waits on it.
struct TickCounter {
    // Guards pushed, skipped and messages, which the pusher's callback writes and the bench thread
    // reads.
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t pushed = 0;
    std::uint64_t skipped = 0;
    // Texts of the pusher's Message events, joined into the skip reason when warm-up times out.
    std::vector<std::string> messages;

    // The callback keeps this, so the counter must outlive the pusher; measure declares it before
    // the pusher, so it is destroyed after it.
    FramePusher::Report report() {
        return [this](const FramePusher::Event& event) {
            {
                std::lock_guard lock(mutex);
                if (std::holds_alternative<FramePusher::Pushed>(event)) {
                    pushed += 1;
                } else if (std::holds_alternative<FramePusher::Skipped>(event)) {
                    skipped += 1;
                } else if (const auto* message = std::get_if<FramePusher::Message>(&event)) {
                    messages.push_back(message->text);
                }
            }
            // Notifies after the lock is released, so a woken waitUntil can take the mutex at
            // once.
            changed.notify_all();
        };
    }
    template <typename Condition>
    bool waitUntil(Condition condition, std::chrono::seconds timeout) {
        std::unique_lock lock(mutex);
        // The condition is rechecked under the lock on each wake; the result is false only if the
        // timeout passes with it still false.
        return changed.wait_for(lock, timeout, [&] { return condition(*this); });
    }
};

// A runtime folder of its own, so the bench sees only the camera it starts.
struct RuntimeFolder {
    std::string path;
    // mkdtemp fills in the XXXXXX; CMIO_RUNTIME_DIR is set for this process and for processes it
    // starts afterwards. If mkdtemp fails, path stays empty and the variable is left as it was.
    RuntimeFolder() {
        char pattern[] = "/tmp/orvik-pusher-bench-XXXXXX";
        if (::mkdtemp(pattern) != nullptr) {
            path = pattern;
            ::setenv("CMIO_RUNTIME_DIR", pattern, 1);
        }
    }
    // Removes the folder and everything in it, such as the provider logs, and ignores errors.
    ~RuntimeFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

// Polls every 20 ms for up to 20 s. Each pass reads the system's device list, reads each device's
// UID string and returns true on the first match with uid.
bool waitForCamera(const std::string& uid) {
    const cmio::CMIOObjectPropertyAddress devices{cmio::kCMIOHardwarePropertyDevices,
                                                  cmio::kCMIOObjectPropertyScopeGlobal,
                                                  cmio::kCMIOObjectPropertyElementMain};
    const cmio::CMIOObjectPropertyAddress uidAddress{cmio::kCMIODevicePropertyDeviceUID,
                                                     cmio::kCMIOObjectPropertyScopeGlobal,
                                                     cmio::kCMIOObjectPropertyElementMain};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        std::uint32_t size = 0;
        if (cmio::CMIOObjectGetPropertyDataSize(cmio::kCMIOObjectSystemObject, &devices, 0, nullptr,
                                                &size) == platform::kNoErr) {
            // The size is in bytes; for example, 8 bytes with 4-byte IDs gives two devices.
            std::vector<cmio::CMIOObjectID> ids(size / sizeof(cmio::CMIOObjectID));
            std::uint32_t used = 0;
            cmio::CMIOObjectGetPropertyData(cmio::kCMIOObjectSystemObject, &devices, 0, nullptr,
                                            size, &used, ids.data());
            for (cmio::CMIOObjectID id : ids) {
                cmio::CFStringRef text = nullptr;
                if (cmio::CMIOObjectGetPropertyData(id, &uidAddress, 0, nullptr, sizeof text, &used,
                                                    &text) == platform::kNoErr &&
                    cmio::CFStringGetText(text) == uid) {
                    return true;
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Differences over one timed window: wall seconds, this process's CPU seconds, the other process's
// CPU seconds, and the pushed and skipped events counted.
struct Window {
    double wall = 0;
    double cpu = 0;
    double childCpu = 0;
    std::uint64_t pushed = 0;
    std::uint64_t skipped = 0;
};

// Runs the pusher for one window once `warm` holds; the figures of that window.
template <typename Warm>
bool measure(benchmark::State& state, pid_t provider, Warm warm, Window* out) {
    TickCounter ticks;
    auto pusher = std::make_shared<FramePusher>(ticks.report());
    pusher->start();
    // Waits up to 30 s for the warm-up condition, for example 30 pushed frames, so one-time setup
    // stays out of the window.
    if (!ticks.waitUntil(warm, std::chrono::seconds(30))) {
        std::string text = "the pusher did not warm up";
        for (const std::string& message : ticks.messages) {
            text += "; " + message;
        }
        state.SkipWithError(text.c_str());
        return false;
    }
    // Takes the counts at the start under the lock, so the window counts only events after
    // warm-up.
    std::uint64_t pushed0;
    std::uint64_t skipped0;
    {
        std::lock_guard lock(ticks.mutex);
        pushed0 = ticks.pushed;
        skipped0 = ticks.skipped;
    }
    const auto wall0 = std::chrono::steady_clock::now();
    const double cpu0 = processCpuSeconds();
    const double child0 = childCpuSeconds(provider);
    // Sleeps so that this thread adds almost no CPU time. Both CPU readings bracket the same
    // sleep.
    std::this_thread::sleep_for(std::chrono::duration<double>(windowSeconds()));
    const double cpu1 = processCpuSeconds();
    const double child1 = childCpuSeconds(provider);
    const auto wall1 = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(ticks.mutex);
        out->pushed = ticks.pushed - pushed0;
        out->skipped = ticks.skipped - skipped0;
    }
    // After stop, an empty sync on the pusher's frames queue returns only once blocks already
    // queued there have run. Then the pusher is released.
    pusher->stop();
    pusher->frames()->sync([] {});
    pusher.reset();
    out->wall = std::chrono::duration<double>(wall1 - wall0).count();
    out->cpu = cpu1 - cpu0;
    out->childCpu = child1 - child0;
    return true;
}

// Runs the camera extension in its own process and runtime folder and waits for its device UID.
// Warm-up ends at 30 pushed frames. For example, 300 frames in 10 s using 0.6 s of CPU gives 2 ms
// per frame, 6 % CPU and 30 fps.
void BM_PusherFeedingCamera(benchmark::State& state) {
    for (auto _ : state) {
        RuntimeFolder folder;
        std::string error;
        auto extension = ProviderProcess::spawn(ProviderProcess::cameraExtensionPath(), {},
                                                folder.path + "/extension.log", &error);
        if (!extension || !waitForCamera(OrvikConfig::deviceID().uuidString())) {
            state.SkipWithError(("the camera extension did not start " + error).c_str());
            return;
        }
        Window window;
        if (!measure(
                state, extension->pid(), [](TickCounter& t) { return t.pushed >= 30; }, &window)) {
            return;
        }
        // Stops the extension before the counters are set; the folder is removed when the
        // iteration's scope ends.
        extension->terminate();
        // With UseManualTime, the reported time is the window's wall time, not the time spent
        // spawning and warming up.
        state.SetIterationTime(window.wall);
        const double frames = static_cast<double>(window.pushed);
        state.counters["frames"] = frames;
        state.counters["skipped"] = static_cast<double>(window.skipped);
        state.counters["fps"] = frames / window.wall;
        state.counters["cpu_ms_per_frame"] = frames > 0 ? 1e3 * window.cpu / frames : 0;
        state.counters["cpu_percent"] = 100 * window.cpu / window.wall;
        state.counters["extension_cpu_ms_per_frame"] =
            frames > 0 ? 1e3 * window.childCpu / frames : 0;
    }
}

// Starts the test provider with a device under the camera's UID that has a source and a sink
// stream. Warm-up waits for 30 skipped ticks. For example, 300 ticks with 0.03 s of CPU gives 100
// µs per tick.
void BM_PusherTickWithFullQueue(benchmark::State& state) {
    for (auto _ : state) {
        RuntimeFolder folder;
        std::string error;
        auto provider = ProviderProcess::spawnTestProvider(
            {"--provider-id", "org.quorvane.bench.full", "--device",
             "uid=" + OrvikConfig::deviceID().uuidString() +
                 ";name=Quorvane;streams=Quorvane.Video:source,Quorvane.Sink:sink"},
            folder.path + "/provider.log", std::chrono::seconds(20), &error);
        if (!provider || !waitForCamera(OrvikConfig::deviceID().uuidString())) {
            state.SkipWithError(("the test provider did not start " + error).c_str());
            return;
        }
        Window window;
        if (!measure(
                state, provider->pid(), [](TickCounter& t) { return t.skipped >= 30; }, &window)) {
            return;
        }
        provider->terminate();
        state.SetIterationTime(window.wall);
        const double ticks = static_cast<double>(window.skipped);
        state.counters["ticks"] = ticks;
        state.counters["pushed"] = static_cast<double>(window.pushed);
        state.counters["tick_rate"] = ticks / window.wall;
        state.counters["cpu_us_per_tick"] = ticks > 0 ? 1e6 * window.cpu / ticks : 0;
        state.counters["cpu_percent"] = 100 * window.cpu / window.wall;
    }
}

// A strict timer with a 1/30 s interval and 2 ms leeway on a userInteractive queue, whose handler
// only counts. This is the cost of waking for a tick.
void BM_BareTimerTick(benchmark::State& state) {
    for (auto _ : state) {
        auto queue = platform::dispatch::Queue::create("bench.timer",
                                                       platform::dispatch::QoS::userInteractive);
        std::atomic<std::uint64_t> ticks{0};
        auto timer =
            platform::dispatch::TimerSource::create(queue, platform::dispatch::kTimerStrict);
        timer->schedule(platform::dispatch::DispatchTime::now(), 1.0 / 30.0, 0.002);
        timer->setEventHandler([&ticks] { ticks.fetch_add(1, std::memory_order_relaxed); });
        timer->resume();
        // About 30 ticks pass in this second before the baseline count is taken.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const std::uint64_t ticks0 = ticks.load();
        const auto wall0 = std::chrono::steady_clock::now();
        const double cpu0 = processCpuSeconds();
        std::this_thread::sleep_for(std::chrono::duration<double>(windowSeconds()));
        const double cpu1 = processCpuSeconds();
        const auto wall1 = std::chrono::steady_clock::now();
        const double counted = static_cast<double>(ticks.load() - ticks0);
        // Cancels the timer, then an empty sync waits for any handler already queued, before
        // ticks, which the handler holds by reference, leaves scope.
        timer->cancel();
        queue->sync([] {});
        const double wall = std::chrono::duration<double>(wall1 - wall0).count();
        state.SetIterationTime(wall);
        state.counters["ticks"] = counted;
        state.counters["tick_rate"] = counted / wall;
        state.counters["cpu_us_per_tick"] = counted > 0 ? 1e6 * (cpu1 - cpu0) / counted : 0;
        state.counters["cpu_percent"] = 100 * (cpu1 - cpu0) / wall;
    }
}

// One iteration each, since each iteration starts a process or timer and sleeps through a whole
// window. Times are reported in seconds.
BENCHMARK(BM_PusherFeedingCamera)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_PusherTickWithFullQueue)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_BareTimerTick)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
