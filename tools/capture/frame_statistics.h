#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/media/cm_time.h"
#include "tools/capture/latency_histogram.h"

namespace orvik::capture {

// What a recording saw: frames taken, their rate (from their presentation
// times, so the recorder's own wake-ups do not blur it) and their latency,
// i.e. host time when the recorder took the frame minus the frame's
// presentation time; both are CLOCK_MONOTONIC, in this process and the camera's.
//
// Thread rules: one thread at a time.
class FrameStatistics {
public:
    void addFrame(std::uint64_t arrivalNanoseconds,
                  const platform::media::CMTime& presentationTime);

    std::uint64_t frames() const { return frames_; }
    // 0 with fewer than two frames.
    double averageFps() const;
    // Nearest-rank percentile (0 < percentile <= 100) in milliseconds, exact
    // to 0.1 ms (LatencyHistogram); nullopt without frames that carry a
    // presentation time.
    std::optional<double> latencyPercentileMs(double percentile) const;
    // "frames received N, average fps X.X, dropped D (queue Q, camera C),
    //  latency ms p50 A p99 B" (one line, no newline).
    std::string summary(std::uint64_t droppedByQueue, std::uint64_t droppedByCamera) const;

private:
    std::uint64_t frames_ = 0;
    std::optional<std::uint64_t> firstPresentation_;
    std::uint64_t lastPresentation_ = 0;
    std::uint64_t timedFrames_ = 0;  // frames with a presentation time
    LatencyHistogram latencies_;
};

}  // namespace orvik::capture
