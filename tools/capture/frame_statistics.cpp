/*
 * Accumulates a frame count, the first and latest presentation times and a latency histogram as
 * frames arrive; averageFps and summary then read those totals.
 */
#include "tools/capture/frame_statistics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace orvik::capture {

void FrameStatistics::addFrame(std::uint64_t arrivalNanoseconds,
                               const platform::media::CMTime& presentationTime) {
    frames_ += 1;
    // A frame without a valid time counts as received but adds nothing to rate or latency.
    if (!platform::media::CMTimeIsValid(presentationTime)) {
        return;
    }
    const std::uint64_t presentation = platform::media::hostTimeNanoseconds(presentationTime);
    if (!firstPresentation_) {
        firstPresentation_ = presentation;
    }
    lastPresentation_ = presentation;
    timedFrames_ += 1;
    // Signed: a frame stamped ahead of our clock shows as negative, not huge.
    const double latency =
        (static_cast<double>(arrivalNanoseconds) - static_cast<double>(presentation)) / 1e6;
    // E.g. arrival 1,005,000,000 ns and presentation 1,000,000,000 ns record 5.0 ms.
    latencies_.add(latency);
}

double FrameStatistics::averageFps() const {
    // Needs two timed frames and a forward span to avoid dividing by zero; lastPresentation_ is
    // the latest frame's, so an earlier-stamped last frame gives 0.
    if (timedFrames_ < 2 || !firstPresentation_ || lastPresentation_ <= *firstPresentation_) {
        return 0.0;
    }
    const double span = static_cast<double>(lastPresentation_ - *firstPresentation_) / 1e9;
    // Intervals over span: 31 timed frames spread over 1.0 s give 30 fps.
    return static_cast<double>(timedFrames_ - 1) / span;
}

std::optional<double> FrameStatistics::latencyPercentileMs(double percentile) const {
    return latencies_.percentileMs(percentile);
}

std::string FrameStatistics::summary(std::uint64_t droppedByQueue,
                                     std::uint64_t droppedByCamera) const {
    auto number = [](std::optional<double> value) {
        if (!value) {
            return std::string("n/a");
        }
        char text[32];
        // One decimal, as the summary line shows it.
        std::snprintf(text, sizeof text, "%.1f", *value);
        return std::string(text);
    };
    return "frames received " + std::to_string(frames_) + ", average fps " + number(averageFps()) +
           ", dropped " + std::to_string(droppedByQueue + droppedByCamera) + " (queue " +
           std::to_string(droppedByQueue) + ", camera " + std::to_string(droppedByCamera) +
           "), latency ms p50 " + number(latencyPercentileMs(50)) + " p99 " +
           number(latencyPercentileMs(99));
}

}  // namespace orvik::capture
