/*
 * Tests the logging layer: how formatMessage drops privacy markers and escapes control characters,
 * the capture hook that Logger calls for each entry, how LogFilter parses category lists, and the
 * line layout of the stderr backend. CaptureEntries installs a hook for one scope and clears it
 * again before the vector the hook appends to is destroyed. StderrCapture points file descriptor 2
 * at a pipe, and the tests match what it collects against the kTimestamp pattern. The stderr tests
 * skip themselves when output may go to the journal instead.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/log.h"
#include "platform/log/log_filter.h"
#include "platform/log/stderr_backend.h"

namespace platform::log {
namespace {

// Deliberately without a format attribute: the markers are not printf.
std::string format(const char* text, ...) {
    // formatMessage takes a va_list, so this wrapper packs the variadic arguments for it. va_end
    // must run after formatMessage has used them and before the list leaves scope.
    va_list args;
    va_start(args, text);
    std::string out = formatMessage(text, args);
    va_end(args);
    return out;
}

TEST(FormatMessage, DropsPrivacyMarkersAndKeepsEverythingElse) {
    // The case named for the stack buffer uses this 1000-character text, so it covers output
    // longer than that buffer.
    const std::string longText(1000, 'x');
    struct Case {
        const char* what;
        std::function<std::string()> run;
        std::string expected;
    };
    // Each case wraps its call in a lambda so that format gets real variadic arguments. Malformed
    // markers come back verbatim rather than dropped: an unclosed one, one with no conversion
    // after it, and a trailing percent. Braced prefixes are removed only when a conversion follows
    // them, so "{public}%%" keeps its braces.
    const Case cases[] = {
        {"public string", [] { return format("device %{public}s", "Orvik"); }, "device Orvik"},
        {"private string", [] { return format("user %{private}s", "me"); }, "user me"},
        {"public int", [] { return format("%{public}d frames", 42); }, "42 frames"},
        {"public long", [] { return format("%{public}lu", 7ul); }, "7"},
        {"marker with options", [] { return format("%{public, mask.hash}s", "id"); }, "id"},
        {"mixed", [] { return format("%{public}s=%{private}d%% (%s)", "load", 5, "ok"); },
         "load=5% (ok)"},
        {"percent sign", [] { return format("100%% done"); }, "100% done"},
        {"escaped percent before a brace", [] { return format("%%{public}s"); }, "%{public}s"},
        {"plain conversions", [] { return format("%.3f|%5d|%-3s|", 1.5, 12, "a"); },
         "1.500|   12|a  |"},
        {"unclosed marker", [] { return format("broken %{public"); }, "broken %{public"},
        {"marker at the end", [] { return format("end %{public}"); }, "end %{public}"},
        {"trailing percent", [] { return format("trailing %"); }, "trailing %"},
        {"longer than the stack buffer", [&] { return format("<%{public}s>", longText.c_str()); },
         "<" + longText + ">"},
        {"empty", [] { return format(""); }, ""},
        // The form the compiler checks: the marker before the conversion.
        {"public prefix", [] { return format("device {public}%s", "Orvik"); }, "device Orvik"},
        {"private prefix", [] { return format("{private}%d users", 3); }, "3 users"},
        {"prefix before a percent sign", [] { return format("{public}%% of {private}%lu", 9ul); },
         "{public}% of 9"},
        {"braces that mark nothing", [] { return format("{x} {public} %s", "y"); },
         "{x} {public} y"},
        {"prefix at the end", [] { return format("end {public}%"); }, "end {public}%"},
    };
    // Every case shares one assertion, so c.what names the case that failed.
    for (const Case& c : cases) {
        EXPECT_EQ(c.run(), c.expected) << c.what;
    }
}

// Text from another process (a feeder's error, a client's name) may carry
// line breaks and terminal controls: a log entry stays one line of its own,
// whatever the arguments, and ordinary text (UTF-8 included) is untouched.
TEST(FormatMessage, WritesControlCharactersAsEscapes) {
    // The argument holds a newline followed by text shaped like a complete log line. Only escaping
    // that newline keeps it from reading as a separate entry.
    const std::string forged = std::string("bad frame\n2026-12-16 23:59:01.123 ") +
                               "org.quorvane.CameraOrvik.camera[camera] error: forged";
    // The expected values show the rule. The controls below 0x20 and DEL become \n, \r, \t or
    // \xNN. A C1 control, which takes two bytes in UTF-8, becomes a single \xNN escape. Other
    // multibyte UTF-8 (C3 A4, C2 A0) passes through unchanged, and so does a lone C2 byte at the
    // end.
    const struct {
        const char* what;
        std::string argument;
        std::string expected;
    } cases[] = {
        {"a forged line", forged,
         "consumeSampleBuffer: bad frame\\n2026-12-16 23:59:01.123 "
         "org.quorvane.CameraOrvik.camera[camera] error: forged"},
        {"carriage return and tab", "a\rb\tc", "consumeSampleBuffer: a\\rb\\tc"},
        {"escape sequence", "\x1b[2J\x7f", "consumeSampleBuffer: \\x1b[2J\\x7f"},
        {"C1 control in UTF-8",
         "\xc2\x9b"
         "31m",
         "consumeSampleBuffer: \\x9b31m"},
        {"UTF-8 text", "Kamera \xc3\xa4 \xc2\xa0ok",
         "consumeSampleBuffer: Kamera \xc3\xa4 \xc2\xa0ok"},
        {"a lone C2 at the end", "end\xc2", "consumeSampleBuffer: end\xc2"},
    };
    // Each argument is substituted through a public marker after a fixed prefix, so each expected
    // value starts with that prefix.
    for (const auto& c : cases) {
        EXPECT_EQ(format("consumeSampleBuffer: %{public}s", c.argument.c_str()), c.expected)
            << c.what;
    }
}

// Installs a capture hook for its own lifetime that appends every logged entry to entries_. The
// hook captures this, so the object must stay where it is while the hook is installed.
class CaptureEntries {
public:
    CaptureEntries() {
        setCaptureHook([this](const Entry& entry) { entries_.push_back(entry); });
    }
    // Clearing the hook before entries_ is destroyed keeps later log calls from writing into freed
    // memory.
    ~CaptureEntries() { setCaptureHook(nullptr); }
    const std::vector<Entry>& entries() const { return entries_; }

private:
    std::vector<Entry> entries_;
};

TEST(Logger, CaptureHookSeesEveryLevelFormatted) {
    const Logger logger("org.quorvane.test", "capture");
    EXPECT_EQ(logger.subsystem(), "org.quorvane.test");
    EXPECT_EQ(logger.category(), "capture");
    // The entries are copied out inside the inner scope because the vector that capture owns dies
    // with it.
    std::vector<Entry> entries;
    {
        CaptureEntries capture;
        // Debug and info reach the hook whatever ORVIK_LOG says.
        logger.debug("debug %d", 1);
        logger.info("info %s", "two");
        logger.log(Level::defaultLevel, "default %u", 3u);
        logger.error("error %c", '4');
        // With no arguments at all, "%%" still collapses to a single percent sign.
        logger.log(Level::fault, "fault %%");
        entries = capture.entries();
    }
    // Logging must still work with no hook installed. entries was copied before this call, so this
    // call cannot change it.
    logger.debug("after the hook is gone");

    struct Expected {
        Level level;
        const char* message;
    };
    const Expected expected[] = {{Level::debug, "debug 1"},
                                 {Level::info, "info two"},
                                 {Level::defaultLevel, "default 3"},
                                 {Level::error, "error 4"},
                                 {Level::fault, "fault %"}};
    // ASSERT rather than EXPECT, so the indexed loop below cannot run past the end of expected.
    ASSERT_EQ(entries.size(), std::size(expected));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].subsystem, "org.quorvane.test");
        EXPECT_EQ(entries[i].category, "capture");
        EXPECT_EQ(entries[i].level, expected[i].level);
        EXPECT_EQ(entries[i].message, expected[i].message);
    }
}

// Four threads log 200 messages each through one hook, and an exact total of 4 × 200 = 800 shows
// none was lost or duplicated. The hook's push_back takes no lock of its own, so the count depends
// on the logger not calling it from two threads at once.
TEST(Logger, CaptureHookIsSafeFromManyThreads) {
    CaptureEntries capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            const Logger logger("org.quorvane.test", "thread" + std::to_string(t));
            for (int i = 0; i < 200; ++i) {
                logger.info("message %d", i);
            }
        });
    }
    // Every thread is joined before the count is read, so no append can still be in progress.
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(capture.entries().size(), 800u);
}

TEST(LogFilter, EnablesNamedCategories) {
    struct Case {
        const char* list;
        const char* subsystem;
        const char* category;
        bool enabled;
    };
    // The cases show the rules. An empty list enables nothing and "all" enables everything. A bare
    // name matches that category in any subsystem, while "subsystem:category" matches only that
    // pair. Entries are split on commas, with surrounding spaces trimmed and empty entries
    // ignored. Names must match whole ("streams" is not "stream"), and an entry with an empty side
    // matches nothing.
    const Case cases[] = {
        {"", "org.a", "stream", false},
        {"all", "org.a", "stream", true},
        {"stream", "org.a", "stream", true},
        {"stream", "org.b", "stream", true},
        {"stream", "org.a", "device", false},
        {"org.a:stream", "org.a", "stream", true},
        {"org.a:stream", "org.b", "stream", false},
        {"device, org.a:stream", "org.a", "stream", true},
        {"device, org.a:stream", "org.c", "device", true},
        {" device ,,  ", "org.c", "device", true},
        {"streams", "org.a", "stream", false},
        {"org.a:", "org.a", "stream", false},
        {":stream", "org.a", "stream", false},
    };
    for (const Case& c : cases) {
        // The message prints the list in quotes, so leading and trailing spaces in it are visible.
        EXPECT_EQ(LogFilter::parse(c.list).enabled(c.subsystem, c.category), c.enabled)
            << "'" << c.list << "' " << c.subsystem << ":" << c.category;
    }
}

// Redirects standard error into a pipe for the life of the object.
class StderrCapture {
public:
    // Saves a duplicate of fd 2 for restoring later, then points fd 2 at the pipe's write end.
    // Closing the local write end leaves fd 2 as the only writer, so the read in finish reaches
    // end of file once fd 2 is restored.
    StderrCapture() {
        int fds[2];
        // O_CLOEXEC keeps the pipe ends out of any child process.
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        read_ = fds[0];
        saved_ = dup(STDERR_FILENO);
        dup2(fds[1], STDERR_FILENO);
        close(fds[1]);
    }
    ~StderrCapture() { finish(); }
    // Restoring fd 2 closes the last write end, which is what ends the read loop. saved_ is reset
    // to -1, so a second call, including the one from the destructor, only returns the text
    // already collected.
    std::string finish() {
        if (saved_ >= 0) {
            dup2(saved_, STDERR_FILENO);
            close(saved_);
            saved_ = -1;
            char chunk[4096];
            ssize_t n = 0;
            while ((n = read(read_, chunk, sizeof chunk)) > 0) {
                text_.append(chunk, static_cast<std::size_t>(n));
            }
            close(read_);
        }
        return text_;
    }

private:
    // The pipe's read end, open from construction until the first finish.
    int read_ = -1;
    // The duplicate of the original stderr; -1 once it has been restored.
    int saved_ = -1;
    std::string text_;
};

// Takes the presence of the journald socket as the sign that log output goes to the journal and
// not to stderr.
bool journalPresent() {
    struct stat st {};
    return stat("/run/systemd/journal/socket", &st) == 0;
}

// Matches "YYYY-MM-DD HH:MM:SS.mmm", which has millisecond precision.
const std::string kTimestamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})";

TEST(StderrBackend, LineCarriesTimeSubsystemCategoryAndLevel) {
    // The layout is "<time> <subsystem>[<category>] <level>: <message>", with the level written as
    // its name.
    EXPECT_EQ(
        StderrBackend::formatLine("2026-12-16 23:59:01.123", Entry{"org.quorvane.camera", "stream",
                                                                   Level::error, "no frames"}),
        "2026-12-16 23:59:01.123 org.quorvane.camera[stream] error: no frames");
    EXPECT_TRUE(std::regex_match(StderrBackend::timestamp(), std::regex(kTimestamp)))
        << StderrBackend::timestamp();
    // names runs parallel to levels, so defaultLevel is written as "default".
    const char* names[] = {"debug", "info", "default", "error", "fault"};
    const Level levels[] = {Level::debug, Level::info, Level::defaultLevel, Level::error,
                            Level::fault};
    for (std::size_t i = 0; i < std::size(levels); ++i) {
        EXPECT_STREQ(levelName(levels[i]), names[i]);
    }
}

TEST(Logger, WritesToStandardErrorWithoutJournal) {
    // With the journal or the verbosity variable set, output either leaves stderr or includes
    // debug and info lines, and the exact match below would fail.
    if (journalPresent() || std::getenv("ORVIK_LOG") != nullptr) {
        GTEST_SKIP() << "output goes to journald or verbosity was raised";
    }
    // The logger is built before the capture starts, so only the four calls below can write into
    // the pipe.
    const Logger logger("org.quorvane.test", "stderr");
    StderrCapture capture;
    // At default verbosity, debug and info do not reach stderr. Only the error line and the fault
    // line must appear, each ending in a newline and in call order.
    logger.debug("hidden %d", 1);
    logger.info("hidden %d", 2);
    logger.error("shown %d", 3);
    logger.log(Level::fault, "also shown");
    const std::string text = capture.finish();
    EXPECT_TRUE(std::regex_match(
        text, std::regex(kTimestamp + " org\\.quorvane\\.test\\[stderr\\] error: shown 3\n" +
                         kTimestamp + " org\\.quorvane\\.test\\[stderr\\] fault: also shown\n")))
        << text;
}

TEST(NSLog, LineCarriesTimeProcessAndPid) {
    StderrCapture capture;
    nslog("frame %d of %s", 7, "ten");
    const std::string text = capture.finish();
    // nslog lines carry the process name and its pid in brackets instead of a subsystem and
    // category. Here the process is the test binary, log_tests.
    const std::string pattern =
        kTimestamp + " log_tests\\[" + std::to_string(getpid()) + "\\] frame 7 of ten\n";
    EXPECT_TRUE(std::regex_match(text, std::regex(pattern))) << text;
}

}  // namespace
}  // namespace platform::log
