#pragma once

#include <cstdarg>
#include <functional>
#include <string>

namespace platform::log {

enum class Level { debug, info, defaultLevel, error, fault };

struct Entry {
    std::string subsystem;
    std::string category;
    Level level;
    std::string message;  // formatted
};

// Messages are not checked as printf formats at compile time, since the
// privacy markers are not printf syntax; keep arguments matching by hand.
//
// The unified log: subsystem + category, levels, printf-style messages. The
// privacy markers "%{public}s" / "%{private}s" are accepted and dropped (every
// argument is written out: this log stays on the user's own machine).
//
// Backend, chosen once per process: journald's native socket
// (/run/systemd/journal/socket) when it exists, else standard error as
//   2026-12-16 23:59:01.123 <subsystem>[<category>] <level>: <message>
// Debug and info lines are written only for categories named in ORVIK_LOG
// (comma-separated "category" or "subsystem:category", or "all").
//
// Thread rules: callable from any thread.
class Logger {
public:
    Logger(std::string subsystem, std::string category);

    void log(Level level, const char* format, ...) const;
    void vlog(Level level, const char* format, va_list args) const;
    void error(const char* format, ...) const;
    void info(const char* format, ...) const;
    void debug(const char* format, ...) const;

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

private:
    std::string subsystem_;
    std::string category_;
};

// Formats printf-style, turning "%{public}s" and "%{private}s" into "%s".
std::string formatMessage(const char* format, va_list args);

// Tests: every entry (whatever its level) also goes to the hook; while a hook
// is set nothing is written to the backend. Pass nullptr to remove it.
void setCaptureHook(std::function<void(const Entry&)> hook);

// The NSLog-style line on standard error:
//   2026-12-16 23:59:01.123 <process name>[<pid>] <message>
void nslog(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace platform::log
