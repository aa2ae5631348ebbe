/*
 * Counts latencies in a fixed array of 0.1 ms buckets and answers percentiles by walking the
 * cumulative counts from the lowest bucket.
 */
#include "tools/capture/latency_histogram.h"

#include <algorithm>
#include <cmath>

namespace orvik::capture {

void LatencyHistogram::add(double milliseconds) {
    if (counts_.empty()) {
        // Allocated at the first sample: 101,001 counters.
        counts_.assign(static_cast<std::size_t>(kHighestStep - kLowestStep + 1), 0);
    }
    // NaN counts as 0 ms; e.g. 12.34 ms rounds to step 123, index 1,123.
    const double steps = std::isnan(milliseconds) ? 0.0 : std::round(milliseconds * 10.0);
    const auto step = static_cast<int>(
        std::clamp(steps, static_cast<double>(kLowestStep), static_cast<double>(kHighestStep)));
    counts_[static_cast<std::size_t>(step - kLowestStep)] += 1;
    count_ += 1;
}

std::optional<double> LatencyHistogram::percentileMs(double percentile) const {
    if (count_ == 0 || !(percentile > 0) || percentile > 100) {
        return std::nullopt;
    }
    // Nearest rank, e.g. p99 of 250 samples is ceil(247.5) = 248.
    const auto rank = std::clamp<std::uint64_t>(
        static_cast<std::uint64_t>(std::ceil(percentile / 100.0 * static_cast<double>(count_))), 1,
        count_);
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < counts_.size(); ++i) {
        seen += counts_[i];
        if (seen >= rank) {
            return static_cast<double>(static_cast<int>(i) + kLowestStep) / 10.0;
        }
    }
    return kHighestMs;
}

}  // namespace orvik::capture
