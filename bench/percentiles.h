// The median and 99th percentile of a bench program's samples.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace orvik::bench {

struct Percentiles {
    double p50 = 0;
    double p99 = 0;
};

// Nearest rank, rounded down; zeros for no samples.
inline Percentiles percentiles(std::vector<double> values) {
    if (values.empty()) {
        return {};
    }
    std::sort(values.begin(), values.end());
    auto at = [&](double q) {
        return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))];
    };
    return {at(0.5), at(0.99)};
}

}  // namespace orvik::bench
