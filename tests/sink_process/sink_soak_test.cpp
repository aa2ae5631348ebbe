// A feeder and two capture clients for a minute: the feeder's pool stays
// bounded (the camera and its clients give every buffer back), nothing is
// outstanding once everyone stopped, and every fed frame arrives whole and in
// order. ORVIK_SOAK_SECONDS runs it longer (the figures it prints: frames
// lost, the camera's fds and RSS at start and end).
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/media/status.h"
#include "tests/sink_process/child_process.h"
#include "tests/sink_process/client_library_warm_up.h"
#include "tests/sink_process/extension_process.h"
#include "tests/sink_process/sink_feeder.h"

namespace media = platform::media;
using namespace std::chrono_literals;
using orvik::sinktest::ChildProcess;
using orvik::sinktest::ExtensionProcess;
using orvik::sinktest::SinkFeeder;

namespace {

// Generous: ASan processes on a loaded 2-core machine can take seconds.
constexpr auto kDeadline = 30s;
std::chrono::seconds runTime() {
    const char* text = std::getenv("ORVIK_SOAK_SECONDS");
    const long seconds = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
    return seconds > 0 ? std::chrono::seconds(seconds) : 60s;
}

// The camera process's open fds and resident memory (kB), as /proc shows them.
struct ProcessUse {
    std::size_t fds = 0;
    long rssKiB = 0;
};
ProcessUse useOf(pid_t pid) {
    ProcessUse use;
    std::error_code error;
    const std::string proc = "/proc/" + std::to_string(pid);
    for (auto it = std::filesystem::directory_iterator(proc + "/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        use.fds += 1;
    }
    std::ifstream status(proc + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            use.rssKiB = std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return use;
}
constexpr auto kFramePeriod = std::chrono::nanoseconds(1'000'000'000 / 30);
// What the pool may need at most, whatever the timing: the client library
// lends the camera at most 16 buffers (the camera lends each of its clients at
// most 8 and drops frames for one that holds them all), one more can wait in
// the sink queue and one is being filled. A buffer that never came back would
// pass this within seconds at 30 fps. Seen: 5 on a quiet machine, up to 11
// on a busy one (a descheduled capture client holding its 8).
constexpr std::size_t kPoolBound = 16 + 1 + 1;

[[maybe_unused]] testing::Environment* const warmUp =
    testing::AddGlobalTestEnvironment(new orvik::sinktest::ClientLibraryWarmUp);

struct CaptureSummary {
    unsigned long frames = 0;
    unsigned long placeholders = 0;
    unsigned long fed = 0;
    unsigned long mismatched = 0;
    unsigned long reordered = 0;
    unsigned long repeated = 0;
};

std::optional<CaptureSummary> parseSummary(const std::string& text) {
    CaptureSummary s;
    const auto at = text.find("frames ");
    if (at == std::string::npos ||
        std::sscanf(text.c_str() + at,
                    "frames %lu placeholders %lu fed %lu mismatched %lu reordered %lu repeated %lu",
                    &s.frames, &s.placeholders, &s.fed, &s.mismatched, &s.reordered,
                    &s.repeated) != 6) {
        return std::nullopt;
    }
    return s;
}

TEST(SinkSoakTest, FeederPoolStaysBoundedWithTwoCaptureClientsForAMinute) {
    std::string error;
    auto extension = ExtensionProcess::start(&error);
    ASSERT_TRUE(extension) << error;

    std::vector<std::unique_ptr<ChildProcess>> clients;
    for (int i = 0; i < 2; ++i) {
        ChildProcess::Options options;
        options.argv = {ExtensionProcess::buildPath("tests/sink_process/sink_capture_client")};
        options.stderrPath = extension->file("capture" + std::to_string(i) + ".log");
        auto child = ChildProcess::spawn(options, &error);
        ASSERT_TRUE(child) << error;
        const auto line = child->readLine(kDeadline);
        ASSERT_EQ(line.value_or("(nothing)"), "ready");
        clients.push_back(std::move(child));
    }

    auto feeder = SinkFeeder::open(extension->streams(), &error);
    ASSERT_TRUE(feeder) << error;
    ASSERT_EQ(feeder->start(), platform::kNoErr);
    const ProcessUse atStart = useOf(extension->pid());
    const auto runFor = runTime();

    // The feeder's own frame clock: one frame every 1/30 s, skipped when the
    // camera has not taken the previous one yet.
    std::uint64_t pushed = 0;
    std::uint64_t skipped = 0;
    std::size_t mostAllocated = 0;
    const auto start = std::chrono::steady_clock::now();
    auto next = start;
    for (std::uint32_t index = 0; std::chrono::steady_clock::now() - start < runFor; ++index) {
        std::this_thread::sleep_until(next);
        next += kFramePeriod;
        if (media::CMSimpleQueueGetCount(feeder->queue()) > 0) {
            skipped += 1;
        } else {
            const platform::OSStatus status = feeder->enqueue(index, media::CMTimeMake(index, 30));
            ASSERT_EQ(status, platform::kNoErr) << platform::statusText(status);
            pushed += 1;
        }
        mostAllocated = std::max(mostAllocated, feeder->pool()->statistics().allocated);
    }
    const std::uint64_t taken = feeder->lastNotice();
    const ProcessUse atEnd = useOf(extension->pid());
    ASSERT_EQ(feeder->stop(), platform::kNoErr);
    feeder->clearQueue();

    std::vector<CaptureSummary> summaries;
    for (auto& child : clients) {
        child->signal(SIGTERM);
        const auto status = child->waitForExit(kDeadline);
        const std::string text = child->readRest(1s);
        ASSERT_TRUE(status) << text;
        EXPECT_EQ(orvik::sinktest::exitCodeOf(*status), 0) << text;
        const auto summary = parseSummary(text);
        ASSERT_TRUE(summary) << text;
        summaries.push_back(*summary);
    }
    std::printf("pushed %llu skipped %llu taken by the camera %llu; pool allocated at most %zu\n",
                static_cast<unsigned long long>(pushed), static_cast<unsigned long long>(skipped),
                static_cast<unsigned long long>(taken), mostAllocated);
    std::printf("camera: fds %zu -> %zu, RSS %ld -> %ld kB\n", atStart.fds, atEnd.fds,
                atStart.rssKiB, atEnd.rssKiB);
    for (const CaptureSummary& s : summaries) {
        // Lost: taken by the camera (so sent to every client) but not received.
        std::printf(
            "capture client: frames %lu placeholders %lu fed %lu lost %lld reordered %lu "
            "repeated %lu\n",
            s.frames, s.placeholders, s.fed,
            static_cast<long long>(taken) - static_cast<long long>(s.fed), s.reordered, s.repeated);
        EXPECT_GT(s.fed, 0u);
        EXPECT_EQ(s.mismatched, 0u);
        EXPECT_EQ(s.reordered, 0u);
        EXPECT_EQ(s.repeated, 0u);
    }

    EXPECT_GT(pushed, 0u);
    EXPECT_LE(mostAllocated, kPoolBound);
    // Every hold comes back once the camera's clients have gone.
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (feeder->pool()->statistics().outstanding != 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    const auto statistics = feeder->pool()->statistics();
    EXPECT_EQ(statistics.outstanding, 0u);
    EXPECT_LE(statistics.allocated, kPoolBound);
    EXPECT_TRUE(extension->isRunning());
    if (HasFailure()) {
        std::printf("---- camera extension log ----\n%s\n", extension->logText().c_str());
    }
    feeder.reset();
}

}  // namespace
