// sink_capture_client: a capture client in a process of its own, for tests
// that need more than the one connection a test process has to the camera.
//
// Finds the camera in $CMIO_RUNTIME_DIR, starts its source stream, prints
// "ready" and takes frames until SIGTERM or SIGINT; then prints one line
//   frames N placeholders P fed F mismatched M reordered R repeated D
// (R: fed frames whose index is below the one before; D: equal to it)
// and exits 0. Exit 1 when the camera cannot be used.
#include <signal.h>

#include <cstdio>
#include <string>

#include "platform/media/status.h"
#include "tests/sink_process/capture_client.h"

using orvik::sinktest::CameraStreams;
using orvik::sinktest::CaptureClient;
using orvik::sinktest::FramePattern;

int main() {
    // Blocked before any thread starts, so only sigwait below sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    const auto camera = CameraStreams::find();
    if (!camera) {
        std::printf("no camera\n");
        return 1;
    }
    std::string error;
    auto client = CaptureClient::open(*camera, &error);
    if (!client) {
        std::printf("%s\n", error.c_str());
        return 1;
    }
    if (const platform::OSStatus status = client->start(); status != platform::kNoErr) {
        std::printf("start: %s\n", platform::statusText(status));
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);

    int received = 0;
    sigwait(&stopSignals, &received);
    client->stop();
    const CaptureClient::Frames frames = client->frames();
    std::size_t mismatched = 0;
    std::size_t reordered = 0;
    std::size_t repeated = 0;
    bool anyFed = false;
    std::uint32_t lastIndex = 0;
    for (const auto& f : frames) {
        if (f.picture.kind != FramePattern::Kind::fed) {
            continue;
        }
        mismatched += f.picture.pixelsMatch ? 0 : 1;
        if (anyFed) {
            reordered += f.picture.index < lastIndex ? 1 : 0;
            repeated += f.picture.index == lastIndex ? 1 : 0;
        }
        anyFed = true;
        lastIndex = f.picture.index;
    }
    std::printf("frames %zu placeholders %zu fed %zu mismatched %zu reordered %zu repeated %zu\n",
                frames.size(), orvik::sinktest::countKind(frames, FramePattern::Kind::placeholder),
                orvik::sinktest::countKind(frames, FramePattern::Kind::fed), mismatched, reordered,
                repeated);
    std::fflush(stdout);
    return 0;
}
