#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orvik::sinktest {

// What orvik-feed says in its closing line ("done: pushed N, skipped M (sink
// queue full); ...").
struct FeedCounts {
    std::uint64_t pushed = 0;
    std::uint64_t skipped = 0;  // the camera had not taken the last frame yet
};

// The counts of orvik-feed's closing line, if its output has one.
std::optional<FeedCounts> parseFeedCounts(const std::string& output);

}  // namespace orvik::sinktest
