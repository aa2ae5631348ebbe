#include "platform/log/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/log/log_backend.h"
#include "platform/log/log_filter.h"
#include "platform/log/stderr_backend.h"

namespace platform::log {

namespace {

struct CaptureHook {
    std::mutex mutex;
    std::function<void(const Entry&)> hook;
    // Lets the common case (no hook) skip the mutex.
    std::atomic<bool> installed{false};
};

CaptureHook& captureHook() {
    static CaptureHook* const instance = new CaptureHook;  // outlives exiting threads
    return *instance;
}

// Choose the backend while the process starts, so the journal socket it may
// open belongs to the process from the beginning rather than to whichever
// thread happens to log first.
[[maybe_unused]] const LogBackend& startupBackend = LogBackend::active();

// A privacy marker written before its conversion: "{public}" or
// "{private}" right before a '%' that starts one (not "%%").
std::size_t prefixMarkerLength(const char* p) {
    for (const char* marker : {"{public}", "{private}"}) {
        const std::size_t length = std::strlen(marker);
        if (std::strncmp(p, marker, length) == 0 && p[length] == '%' && p[length + 1] != '%' &&
            p[length + 1] != '\0') {
            return length;
        }
    }
    return 0;
}

// printf conversions with the privacy markers dropped: "{public}%s" and
// "%{public}s" -> "%s". "%%" stays as it is, and a '%' that cannot start a
// conversion (an unclosed marker, the very end of the string) is escaped so
// it prints as itself.
std::string stripPrivacyMarkers(const char* format) {
    std::string out;
    for (const char* p = format; *p != '\0'; ++p) {
        if (const std::size_t marker = prefixMarkerLength(p); marker != 0) {
            p += marker - 1;  // the loop steps onto the '%'
            continue;
        }
        if (*p != '%') {
            out.push_back(*p);
            continue;
        }
        if (p[1] == '%') {
            out.append("%%");
            ++p;
        } else if (p[1] == '{') {
            const char* close = p + 2;
            while (*close != '\0' && *close != '}') {
                ++close;
            }
            if (*close == '}' && close[1] != '\0') {
                out.push_back('%');
                p = close;
            } else {
                out.append("%%");
            }
        } else if (p[1] == '\0') {
            out.append("%%");
        } else {
            out.push_back('%');
        }
    }
    return out;
}

// One entry is one line: control characters (C0, DEL, and C1 as UTF-8) are
// written as escapes, so text that came from another process (a feeder's
// error, a client's name) cannot start a line of its own or steer a terminal.
std::string escapeControlCharacters(std::string text) {
    auto isControl = [&](std::size_t i) {
        const auto c = static_cast<unsigned char>(text[i]);
        return c < 0x20 || c == 0x7f ||
               (c == 0xc2 && i + 1 < text.size() &&
                static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                static_cast<unsigned char>(text[i + 1]) <= 0x9f);
    };
    std::size_t i = 0;
    while (i < text.size() && !isControl(i)) {
        ++i;
    }
    if (i == text.size()) {
        return text;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = text.substr(0, i);
    for (; i < text.size(); ++i) {
        if (!isControl(i)) {
            out.push_back(text[i]);
            continue;
        }
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == 0xc2) {
            c = static_cast<unsigned char>(text[++i]);  // the C1 code itself
        }
        switch (c) {
            case '\n':
                out.append("\\n");
                break;
            case '\r':
                out.append("\\r");
                break;
            case '\t':
                out.append("\\t");
                break;
            default:
                out.append("\\x");
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xf]);
        }
    }
    return out;
}

bool alwaysWritten(Level level) {
    return level != Level::debug && level != Level::info;
}

}  // namespace

#pragma GCC diagnostic push
// The format is the caller's, checked at the call site; only markers changed.
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
std::string formatMessage(const char* format, va_list args) {
    if (format == nullptr) {
        return {};
    }
    std::string plain = stripPrivacyMarkers(format);
    char small[256];
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(small, sizeof small, plain.c_str(), copy);
    va_end(copy);
    if (length < 0) {
        return plain;
    }
    if (static_cast<std::size_t>(length) < sizeof small) {
        return escapeControlCharacters(std::string(small, static_cast<std::size_t>(length)));
    }
    std::string out(static_cast<std::size_t>(length), '\0');
    va_copy(copy, args);
    std::vsnprintf(out.data(), out.size() + 1, plain.c_str(), copy);
    va_end(copy);
    return escapeControlCharacters(std::move(out));
}
#pragma GCC diagnostic pop

Logger::Logger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void Logger::vlog(Level level, const char* format, va_list args) const {
    CaptureHook& capture = captureHook();
    if (capture.installed.load(std::memory_order_acquire)) {
        // Held while the hook runs, so once setCaptureHook(nullptr) returns no
        // call into the old hook is still in flight.
        std::lock_guard lock(capture.mutex);
        if (capture.hook) {
            capture.hook(Entry{subsystem_, category_, level, formatMessage(format, args)});
            return;
        }
    }
    if (!alwaysWritten(level) && !LogFilter::fromEnvironment().enabled(subsystem_, category_)) {
        return;
    }
    LogBackend::active().write(Entry{subsystem_, category_, level, formatMessage(format, args)});
}

void Logger::log(Level level, const char* format, ...) const {
    va_list args;
    va_start(args, format);
    vlog(level, format, args);
    va_end(args);
}

void Logger::error(const char* format, ...) const {
    va_list args;
    va_start(args, format);
    vlog(Level::error, format, args);
    va_end(args);
}

void Logger::info(const char* format, ...) const {
    va_list args;
    va_start(args, format);
    vlog(Level::info, format, args);
    va_end(args);
}

void Logger::debug(const char* format, ...) const {
    va_list args;
    va_start(args, format);
    vlog(Level::debug, format, args);
    va_end(args);
}

void setCaptureHook(std::function<void(const Entry&)> hook) {
    CaptureHook& capture = captureHook();
    std::function<void(const Entry&)> old;
    std::lock_guard lock(capture.mutex);
    old.swap(capture.hook);
    capture.installed.store(static_cast<bool>(hook), std::memory_order_release);
    capture.hook = std::move(hook);
}

void nslog(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string message = formatMessage(format, args);
    va_end(args);
    StderrBackend::writeLine(StderrBackend::timestamp() + " " + program_invocation_short_name +
                             "[" + std::to_string(::getpid()) + "] " + message);
}

}  // namespace platform::log
