/*
 * Writes a log entry to standard error as one timestamped line. write takes the current local
 * time, formatLine joins it with subsystem, category, level name and message, and writeLine
 * appends a newline and pushes the bytes to file descriptor 2.
 */
#include "platform/log/stderr_backend.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace platform::log {

// Lowercase names for the line; a value outside the enum falls back to "default".
const char* levelName(Level level) {
    switch (level) {
        case Level::debug:
            return "debug";
        case Level::info:
            return "info";
        case Level::defaultLevel:
            return "default";
        case Level::error:
            return "error";
        case Level::fault:
            return "fault";
    }
    return "default";
}

void StderrBackend::write(const Entry& entry) {
    writeLine(formatLine(timestamp(), entry));
}

std::string StderrBackend::formatLine(std::string_view timestamp, const Entry& entry) {
    std::string line;
    // The 16 spare bytes cover the separators (6 characters) and the longest level name (7).
    line.reserve(timestamp.size() + entry.subsystem.size() + entry.category.size() +
                 entry.message.size() + 16);
    line.append(timestamp);
    line.append(" ");
    line.append(entry.subsystem);
    line.append("[");
    line.append(entry.category);
    line.append("] ");
    line.append(levelName(entry.level));
    line.append(": ");
    line.append(entry.message);
    return line;
}

std::string StderrBackend::timestamp() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char text[64];
    // strftime writes the part down to seconds; the milliseconds are appended right after it, e.g.
    // tv_nsec 123456789 gives ".123".
    const std::size_t length = strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    std::snprintf(text + length, sizeof text - length, ".%03ld", now.tv_nsec / 1'000'000);
    return text;
}

void StderrBackend::writeLine(std::string text) {
    if (text.empty() || text.back() != '\n') {
        text.push_back('\n');
    }
    std::string_view rest = text;
    // A partial write leaves the rest for the next pass; EINTR retries, and any other error drops
    // the remainder.
    while (!rest.empty()) {
        const ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;  // nowhere left to report it
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace platform::log
