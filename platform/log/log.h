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

// The unified log: subsystem + category, levels, printf-style messages that
// the compiler checks against their arguments. A privacy marker goes right
// before the conversion it marks, outside it, so the checker accepts it:
// "{public}%s", "{private}%d". Markers are dropped when the line is written
// (every argument is written out: this log stays on the user's own
// machine); the older form inside the conversion, "%{public}s", is still
// read in texts formatted at run time (vlog).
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

    // (The implicit object is argument 1 of a member function.)
    void log(Level level, const char* format, ...) const __attribute__((format(printf, 3, 4)));
    void vlog(Level level, const char* format, va_list args) const
        __attribute__((format(printf, 3, 0)));
    void error(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void info(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void debug(const char* format, ...) const __attribute__((format(printf, 2, 3)));

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

private:
    std::string subsystem_;
    std::string category_;
};

// Formats printf-style, dropping the privacy markers: "{public}%s" and
// "%{public}s" both become "%s" (likewise "{private}").
std::string formatMessage(const char* format, va_list args);

// Tests: every entry (whatever its level) also goes to the hook; while a hook
// is set nothing is written to the backend. Pass nullptr to remove it.
void setCaptureHook(std::function<void(const Entry&)> hook);

// The NSLog-style line on standard error:
//   2026-12-16 23:59:01.123 <process name>[<pid>] <message>
void nslog(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace platform::log
