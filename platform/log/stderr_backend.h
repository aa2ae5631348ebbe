#pragma once

#include <string>
#include <string_view>

#include "platform/log/log_backend.h"

namespace platform::log {

// Writes each entry as one line on standard error:
//   2026-12-16 23:59:01.123 <subsystem>[<category>] <level>: <message>
//
// Thread rules: callable from any thread; each line goes out in one write(),
// so lines from different threads do not interleave.
class StderrBackend final : public LogBackend {
public:
    void write(const Entry& entry) override;

    static std::string formatLine(std::string_view timestamp, const Entry& entry);
    // Local wall-clock time with milliseconds: "2026-12-16 23:59:01.123".
    static std::string timestamp();
    // Writes text (ending it with a newline if it lacks one) in one go.
    static void writeLine(std::string text);
};

const char* levelName(Level level);

}  // namespace platform::log
