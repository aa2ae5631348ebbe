// sink_feeder_child: a feeder in a process of its own, for tests that need
// several feeders (a process has one connection to the camera).
//
//   sink_feeder_child FIRST
//
// Finds the camera in $CMIO_RUNTIME_DIR, starts its sink stream, prints
// "ready" and feeds FramePattern frames FIRST, FIRST+1, ... as fast as the
// camera takes them (each waits for the camera's notice of the one before),
// until SIGTERM or SIGINT; then stops the stream, prints "fed N" and exits 0.
// A feeder the camera does not poll simply waits. Exit 1 when the camera
// cannot be used.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/media/status.h"
#include "tests/sink_process/sink_feeder.h"

using namespace std::chrono_literals;
using orvik::sinktest::CameraStreams;
using orvik::sinktest::SinkFeeder;

int main(int argc, char** argv) {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    if (argc != 2) {
        std::printf("usage: sink_feeder_child FIRST\n");
        return 1;
    }
    const auto first = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10));
    const auto camera = CameraStreams::find();
    if (!camera) {
        std::printf("no camera\n");
        return 1;
    }
    std::string error;
    auto feeder = SinkFeeder::open(*camera, &error);
    if (!feeder) {
        std::printf("%s\n", error.c_str());
        return 1;
    }
    if (const platform::OSStatus status = feeder->start(); status != platform::kNoErr) {
        std::printf("start: %s\n", platform::statusText(status));
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);

    std::atomic<bool> stop{false};
    std::atomic<std::uint32_t> fed{0};
    std::thread feeding([&] {
        std::uint32_t next = first;
        while (!stop) {
            const std::uint64_t sequence = feeder->lastNotice() + 1;
            const platform::OSStatus status =
                feeder->enqueue(next, platform::media::CMTimeMake(next, 30));
            if (status != platform::kNoErr && status != platform::status::kQueueFull) {
                std::printf("enqueue: %s\n", platform::statusText(status));
                std::fflush(stdout);
                return;
            }
            if (status == platform::kNoErr) {
                next += 1;
                fed += 1;
            }
            while (!stop && !feeder->waitForNotice(sequence, 50ms)) {
            }
        }
    });

    int received = 0;
    sigwait(&stopSignals, &received);
    stop = true;
    feeding.join();
    feeder->stop();
    std::printf("fed %u\n", fed.load());
    std::fflush(stdout);
    return 0;
}
