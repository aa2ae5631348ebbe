/*
 * Finds orvik-feed's closing "done: pushed" phrase in captured output and reads both counts from
 * there; if the phrase is missing or fewer than two numbers follow it, the result is nullopt.
 */
#include "tests/sink_process/feed_counts.h"

#include <cstdio>

namespace orvik::sinktest {

std::optional<FeedCounts> parseFeedCounts(const std::string& output) {
    const auto at = output.find("done: pushed ");
    unsigned long long pushed = 0;
    unsigned long long skipped = 0;
    if (at == std::string::npos ||
        std::sscanf(output.c_str() + at, "done: pushed %llu, skipped %llu", &pushed, &skipped) !=
            2) {
        return std::nullopt;
    }
    return FeedCounts{pushed, skipped};
}

}  // namespace orvik::sinktest
