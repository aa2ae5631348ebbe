/*
 * Throttles and formats the feeder's progress: update() prints only after enough time has passed
 * since the last line, and it works out fps from the pushed count over spans of at least one
 * second.
 */
#include "tools/feed/progress_line.h"

#include <cstdio>

namespace {

// Example: 75,340,000,000 ns gives minutes 1 and 15.34 left over, which prints as "01:15.3".
std::string clock(std::int64_t ns) {
    const double seconds = static_cast<double>(ns) / 1e9;
    const int minutes = static_cast<int>(seconds / 60);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%04.1f", minutes, seconds - minutes * 60.0);
    return text;
}

}  // namespace

ProgressLine::ProgressLine(bool terminal)
    : terminal_(terminal), lastShown_(std::chrono::steady_clock::now()), rateSince_(lastShown_) {}

void ProgressLine::update(std::int64_t position, std::int64_t duration, std::uint64_t pushed,
                          std::uint64_t skipped) {
    const auto now = std::chrono::steady_clock::now();
    // A line is shown every 250 ms on a terminal and every 5 s otherwise.
    const auto every = terminal_ ? std::chrono::milliseconds(250) : std::chrono::milliseconds(5000);
    if (now - lastShown_ < every) {
        return;
    }
    const double span = std::chrono::duration<double>(now - rateSince_).count();
    // When less than a second has passed since the last rate sample, fps_ keeps its previous
    // value.
    if (span >= 1.0) {
        fps_ = static_cast<double>(pushed - pushedSince_) / span;
        pushedSince_ = pushed;
        rateSince_ = now;
    }
    lastShown_ = now;
    const std::string where =
        duration > 0 ? clock(position) + " / " + clock(duration) : clock(position);
    if (terminal_) {
        // The \r returns to the start of the line, and \x1b[K clears whatever a longer earlier
        // line left to the right.
        std::fprintf(stderr, "\r%s  %.1f fps  pushed %llu  skipped %llu\x1b[K", where.c_str(), fps_,
                     static_cast<unsigned long long>(pushed),
                     static_cast<unsigned long long>(skipped));
        drawn_ = true;
    } else {
        std::fprintf(stderr, "orvik-feed: at %s, %.1f fps, pushed %llu, skipped %llu\n",
                     where.c_str(), fps_, static_cast<unsigned long long>(pushed),
                     static_cast<unsigned long long>(skipped));
    }
}

void ProgressLine::finish() {
    if (drawn_) {
        std::fputc('\n', stderr);
        drawn_ = false;
    }
}
