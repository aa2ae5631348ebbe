/*
 * Runs the frame pusher with no window until a stop is signalled, an optional time limit passes,
 * or a lost camera does not come back, and returns the process's exit code. The pusher reports
 * through a callback into a mutex-guarded State that is shared with the main thread. The main loop
 * reads that State every 100 ms and prints counts every 5 seconds. When the pusher stopped without
 * being asked, the loop looks for the camera every 500 ms and starts the pusher again.
 */
#include "tools/feed/pattern_feeder.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "host-app/frame_pusher.h"
#include "shared/orvik_config.h"
#include "tools/common/camera_directory.h"
#include "tools/feed/sink_connection.h"
#include "tools/feed/stop_signal.h"

namespace {

// The casts to unsigned long long make the arguments match %llu on every platform.
void printCounts(const char* when, std::uint64_t pushed, std::uint64_t skipped) {
    std::fprintf(stderr, "%s: pushed %llu, skipped %llu (sink queue full)\n", when,
                 static_cast<unsigned long long>(pushed), static_cast<unsigned long long>(skipped));
}

// Gives false both when the configured device is not in the camera list and when its entry is
// listed but the device is not alive.
bool cameraListed() {
    const auto camera = orvik::tools::CameraDirectory::find(
        orvik::tools::CameraDirectory::cameras(), OrvikConfig::deviceIDText);
    return camera && orvik::tools::CameraDirectory::isAlive(camera->id);
}

}  // namespace

int PatternFeeder::run() {
    // Written by the pusher's callback and read by run(); every access to it holds mutex.
    struct State {
        std::mutex mutex;
        std::uint64_t pushed = 0;
        std::uint64_t skipped = 0;
        bool running = false;
        bool stopAsked = false;
        bool lost = false;  // stopped without being asked
    };
    // Captured by value in the callback, so the State stays valid for as long as the pusher keeps
    // the callback, even after run() returns.
    auto state = std::make_shared<State>();
    // Copied into a local so that the callback captures a plain bool and not this.
    const bool verbose = options_.verbose;
    auto pusher = std::make_shared<FramePusher>([state, verbose](const FramePusher::Event& event) {
        std::lock_guard lock(state->mutex);
        std::visit(
            [&](const auto& e) {
                using E = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<E, FramePusher::Running>) {
                    // Only a change from running to stopped that nobody asked for counts as lost;
                    // run() sets stopAsked before its own stop(), so the final stop is not
                    // counted.
                    if (!e.value && state->running && !state->stopAsked) {
                        state->lost = true;
                    }
                    state->running = e.value;
                } else if constexpr (std::is_same_v<E, FramePusher::Message>) {
                    // A missing camera is told below, in the feeders' words.
                    if (e.text.rfind("No camera", 0) != 0) {
                        std::fprintf(stderr, "orvik-feed: %s\n", e.text.c_str());
                    }
                } else if constexpr (std::is_same_v<E, FramePusher::Pushed>) {
                    state->pushed += 1;
                } else {
                    state->skipped += 1;
                    // With verbose on, this reports the 1st, 31st, 61st and later skips, so a
                    // queue that stays full prints one line per 30 skipped frames rather than one
                    // per frame.
                    if (verbose && state->skipped % 30 == 1) {
                        std::fprintf(stderr,
                                     "orvik-feed: skipped a frame: the sink queue is full\n");
                    }
                }
            },
            event);
    });
    // start() works on the pusher's queue; waiting for that queue tells
    // whether it connected.
    auto startAndCheck = [&]() {
        pusher->start();
        pusher->frames()->sync([] {});
        std::lock_guard lock(state->mutex);
        // Clearing lost after the sync means a stop event left over from the run that failed
        // cannot send the loop back into waiting right after a restart.
        state->lost = false;
        return state->running;
    };
    if (!startAndCheck()) {
        // Waits again on the pusher's queue, so that whatever the failed start queued there has
        // finished before the counts are read.
        pusher->frames()->sync([] {});
        if (!cameraListed()) {
            std::fprintf(stderr, "orvik-feed: %s\n", SinkConnection::noDefaultCameraText().c_str());
        }
        std::lock_guard lock(state->mutex);
        printCounts("orvik-feed: done", state->pushed, state->skipped);
        // Exit code 3 means the very first start did not connect.
        return 3;
    }

    const auto start = std::chrono::steady_clock::now();
    auto lastReport = start;
    int result = 0;
    // Each loop here treats a false waitFor as a stop request, so a stop ends this loop within
    // about 100 ms.
    while (StopSignal::waitFor(std::chrono::milliseconds(100))) {
        const auto now = std::chrono::steady_clock::now();
        // A seconds value of 0 or less means no limit. For example, with 2.5 the loop ends on the
        // first tick at or past 2.5 s.
        if (options_.seconds > 0 &&
            now - start >= std::chrono::duration<double>(options_.seconds)) {
            break;
        }
        bool lost = false;
        {
            std::lock_guard lock(state->mutex);
            lost = state->lost;
            if (now - lastReport >= std::chrono::seconds(5)) {
                lastReport = now;
                printCounts("orvik-feed", state->pushed, state->skipped);
            }
        }
        if (!lost) {
            continue;
        }
        std::fprintf(stderr, "orvik-feed: the camera went away; waiting for it to come back\n");
        bool back = false;
        // startAndCheck runs only when the camera is listed. A stop signal ends this wait with
        // back still false, which then breaks the outer loop.
        while (!back && StopSignal::waitFor(std::chrono::milliseconds(500))) {
            back = cameraListed() && startAndCheck();
            if (!back && verbose) {
                std::fprintf(stderr, "orvik-feed: still waiting for the camera\n");
            }
        }
        if (!back) {
            break;
        }
        std::fprintf(stderr, "orvik-feed: the camera is back; pushing again\n");
    }
    {
        std::lock_guard lock(state->mutex);
        // Set before stop(), so that the Running false event caused by this stop is not taken as a
        // lost camera.
        state->stopAsked = true;
    }
    pusher->stop();
    // The sync lets events queued by stop() land before the final counts are printed.
    pusher->frames()->sync([] {});
    std::lock_guard lock(state->mutex);
    printCounts("orvik-feed: done", state->pushed, state->skipped);
    return result;
}
