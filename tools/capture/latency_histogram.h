#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace orvik::capture {

// Latencies counted in steps of 0.1 ms: percentiles exact to 0.1 ms in the
// same memory however long a recording runs (an hour at 30 fps would keep
// 108,000 samples otherwise). A latency is rounded to the nearest step;
// those below kLowestMs or above kHighestMs count as that bound.
//
// Thread rules: one thread at a time.
class LatencyHistogram {
public:
    static constexpr double kLowestMs = -100.0;
    static constexpr double kHighestMs = 10'000.0;

    void add(double milliseconds);
    std::uint64_t count() const { return count_; }
    // Nearest-rank percentile (0 < percentile <= 100) in milliseconds;
    // nullopt without samples.
    std::optional<double> percentileMs(double percentile) const;

private:
    static constexpr int kLowestStep = -1'000;    // kLowestMs in 0.1 ms steps
    static constexpr int kHighestStep = 100'000;  // kHighestMs in 0.1 ms steps
    std::vector<std::uint32_t> counts_;           // one per step, made at the first sample
    std::uint64_t count_ = 0;
};

}  // namespace orvik::capture
