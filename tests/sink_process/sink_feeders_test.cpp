// Two feeders in processes of their own: the camera shows the one that
// started last while it runs; when either ends (stopping its stream, or
// killed), the camera goes on with the other one, and only when both are
// gone does the placeholder come back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>

#include "tests/sink_process/capture_client.h"
#include "tests/sink_process/child_process.h"
#include "tests/sink_process/extension_process.h"
#include "tests/sink_process/frame_pattern.h"

namespace {

using namespace std::chrono_literals;
using orvik::sinktest::CaptureClient;
using orvik::sinktest::ChildProcess;
using orvik::sinktest::ExtensionProcess;
using orvik::sinktest::FramePattern;
using Kind = FramePattern::Kind;

// Generous: ASan processes on a loaded 2-core machine can take seconds.
constexpr auto kDeadline = 30s;
// Frame numbers of the two feeders lie in ranges of their own.
constexpr std::uint32_t kOlderFirst = 1'000'000;
constexpr std::uint32_t kNewerFirst = 2'000'000;

enum class Who { older, newer };

struct FeedersCase {
    const char* name;
    Who endsFirst;
    int signal;  // SIGTERM: stops its stream and exits; SIGKILL: just gone
};

void PrintTo(const FeedersCase& c, std::ostream* os) {
    *os << c.name;
}

bool isFrom(const orvik::sinktest::ReceivedFrame& f, std::uint32_t first) {
    return f.picture.kind == Kind::fed && f.picture.index >= first &&
           f.picture.index < first + 1'000'000;
}

class SinkFeedersProcessTest : public testing::TestWithParam<FeedersCase> {
protected:
    void SetUp() override {
        std::string error;
        extension = ExtensionProcess::start(&error);
        ASSERT_TRUE(extension) << error;
        capture = CaptureClient::open(extension->streams(), &error);
        ASSERT_TRUE(capture) << error;
        ASSERT_EQ(capture->start(), platform::kNoErr);
    }
    void TearDown() override {
        feeders[0].reset();
        feeders[1].reset();
        capture.reset();
        if (HasFailure() && extension) {
            std::printf("---- camera extension log ----\n%s\n", extension->logText().c_str());
        }
        extension.reset();
    }

    std::unique_ptr<ChildProcess> startFeeder(std::uint32_t first) {
        ChildProcess::Options options;
        options.argv = {ExtensionProcess::buildPath("tests/sink_process/sink_feeder_child"),
                        std::to_string(first)};
        std::string error;
        auto child = ChildProcess::spawn(options, &error);
        EXPECT_TRUE(child) << error;
        if (child) {
            const auto line = child->readLine(kDeadline);
            EXPECT_EQ(line.value_or("(nothing)"), "ready");
        }
        return child;
    }

    // True once `count` frames of the feeder starting at `first` arrived at
    // position `from` or later.
    bool waitForFrom(std::uint32_t first, std::size_t from, std::size_t count) {
        return capture->waitUntil(
            [&](const CaptureClient::Frames& frames) {
                std::size_t seen = 0;
                for (std::size_t i = from; i < frames.size(); ++i) {
                    seen += isFrom(frames[i], first) ? 1 : 0;
                }
                return seen >= count;
            },
            kDeadline);
    }

    void end(ChildProcess& feeder, int signal) {
        ASSERT_TRUE(feeder.signal(signal));
        const auto status = feeder.waitForExit(kDeadline);
        ASSERT_TRUE(status);
        if (signal == SIGKILL) {
            EXPECT_TRUE(WIFSIGNALED(*status));
        } else {
            EXPECT_EQ(orvik::sinktest::exitCodeOf(*status), 0) << feeder.readRest(1s);
        }
    }

    std::unique_ptr<ExtensionProcess> extension;
    std::unique_ptr<CaptureClient> capture;
    std::unique_ptr<ChildProcess> feeders[2];
};

TEST_P(SinkFeedersProcessTest, TheOtherFeederGoesOnWhenOneEnds) {
    const FeedersCase& c = GetParam();
    feeders[0] = startFeeder(kOlderFirst);
    ASSERT_TRUE(feeders[0]);
    ASSERT_TRUE(waitForFrom(kOlderFirst, 0, 5)) << "the first feeder's frames did not arrive";
    feeders[1] = startFeeder(kNewerFirst);
    ASSERT_TRUE(feeders[1]);
    ASSERT_TRUE(waitForFrom(kNewerFirst, 0, 5)) << "the newer feeder did not take over";
    // Once the newer feeder is on, the older one is not shown.
    const std::size_t newerOn = capture->count();
    ASSERT_TRUE(waitForFrom(kNewerFirst, newerOn, 5));
    {
        const CaptureClient::Frames frames = capture->frames();
        for (std::size_t i = newerOn; i < frames.size(); ++i) {
            EXPECT_FALSE(isFrom(frames[i], kOlderFirst)) << "frame " << frames[i].picture.index;
        }
    }

    const int first = c.endsFirst == Who::older ? 0 : 1;
    const int other = 1 - first;
    const std::uint32_t otherFirst = other == 0 ? kOlderFirst : kNewerFirst;
    const std::uint32_t firstFirst = first == 0 ? kOlderFirst : kNewerFirst;
    ASSERT_NO_FATAL_FAILURE(end(*feeders[first], c.signal));
    const std::size_t ended = capture->count();
    ASSERT_TRUE(waitForFrom(otherFirst, ended, 10))
        << "the remaining feeder's frames stopped coming";
    {
        const CaptureClient::Frames frames = capture->frames();
        // Nothing of the ended feeder after a frame of the other one came.
        std::size_t i = ended;
        while (i < frames.size() && !isFrom(frames[i], otherFirst)) {
            ++i;
        }
        for (; i < frames.size(); ++i) {
            EXPECT_FALSE(isFrom(frames[i], firstFirst)) << "frame " << frames[i].picture.index;
        }
        if (c.endsFirst == Who::older) {
            // The camera never stopped polling the newer one: no grey.
            EXPECT_EQ(orvik::sinktest::findKind(frames, Kind::placeholder, newerOn), frames.size())
                << "the placeholder came while the newer feeder ran";
        }
        for (std::size_t k = ended; k < frames.size(); ++k) {
            if (frames[k].picture.kind == Kind::fed) {
                EXPECT_TRUE(frames[k].picture.pixelsMatch);
            }
        }
    }

    // The last one ends: the placeholder comes back.
    ASSERT_NO_FATAL_FAILURE(end(*feeders[other], c.signal));
    const std::size_t allEnded = capture->count();
    ASSERT_TRUE(capture->waitUntil(
        [&](const CaptureClient::Frames& f) {
            return orvik::sinktest::findKind(f, Kind::placeholder, allEnded) < f.size();
        },
        kDeadline))
        << "the placeholder did not come back";
    EXPECT_TRUE(extension->isRunning());
}

INSTANTIATE_TEST_SUITE_P(Ends, SinkFeedersProcessTest,
                         testing::Values(FeedersCase{"olderStops", Who::older, SIGTERM},
                                         FeedersCase{"newerStops", Who::newer, SIGTERM},
                                         FeedersCase{"olderKilled", Who::older, SIGKILL},
                                         FeedersCase{"newerKilled", Who::newer, SIGKILL}),
                         [](const testing::TestParamInfo<FeedersCase>& param) {
                             return param.param.name;
                         });

}  // namespace
