#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// The feeder's progress: on a terminal one line redrawn in place a few times
// a second (position / duration, fps, pushed, skipped); elsewhere a plain
// line every few seconds, so logs stay readable.
//
// Thread rules: one thread.
class ProgressLine {
public:
    explicit ProgressLine(bool terminal);
    // Position and duration in ns (duration < 0: unknown).
    void update(std::int64_t position, std::int64_t duration, std::uint64_t pushed,
                std::uint64_t skipped);
    // Ends the redrawn line so that what follows starts on a line of its own.
    void finish();

private:
    const bool terminal_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point lastShown_;
    std::chrono::steady_clock::time_point rateSince_;
    std::uint64_t pushedSince_ = 0;
    double fps_ = 0;
};
