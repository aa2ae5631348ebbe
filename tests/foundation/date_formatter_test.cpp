/*
 * Checks DateFormatter output against fixed instants under a chosen time zone. ScopedTimeZone sets
 * TZ for one block so that local-time conversion follows it. at() builds a Date from calendar
 * fields read as UTC, and format() uses a new formatter for each call, so no pattern carries over
 * from one case to the next.
 */
#include "platform/foundation/date_formatter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace pf = platform::foundation;
using namespace std::chrono;

namespace {

// Sets TZ for one test and puts the old value back.
class ScopedTimeZone {
public:
    // The old value is copied into a std::string before setenv runs, because the pointer returned
    // by getenv may stop being valid once the variable changes.
    explicit ScopedTimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) {
            old_ = old;
        }
        setenv("TZ", zone, 1);
        // tzset makes the C library read TZ again. Without it, the conversion could keep using the
        // previous zone.
        tzset();
    }
    ~ScopedTimeZone() {
        if (old_) {
            setenv("TZ", old_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    std::optional<std::string> old_;
};

// The fields are read as UTC wall time through sys_days, and the nanosecond fraction is cast to
// the clock's tick. For example, at(2024, 3, 7, 9, 5, 1, 7ms) is 09:05:01.007 UTC.
pf::Date at(int y, unsigned mo, unsigned d, int h, int mi, int s, nanoseconds fraction) {
    return pf::Date(duration_cast<system_clock::duration>(
        (sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + fraction)
            .time_since_epoch()));
}

std::string format(const char* pattern, pf::Date date) {
    pf::DateFormatter formatter;
    formatter.setDateFormat(pattern);
    return formatter.stringFromDate(date);
}

TEST(DateFormatterTest, FormatsTokensAndLiterals) {
    const ScopedTimeZone utc("UTC");
    const pf::Date morning = at(2024, 3, 7, 9, 5, 1, milliseconds{7});
    struct Case {
        const char* pattern;
        pf::Date date;
        const char* expected;
    };
    // Each S prints one digit of the fraction, so "S" on .007 gives "0". Single letters print
    // without padding, and 'h' shows both 0 and 12 as 12. A doubled quote stands for an
    // apostrophe, whether inside or outside quotes. Letters the formatter does not handle, such as
    // E and z, pass through unchanged, and an empty pattern gives empty text. In the 1969 case the
    // instant is half a second before the epoch, so ".500" is right only if the split into whole
    // seconds and fraction rounds downward.
    const Case cases[] = {
        {"HH:mm:ss.SSS", morning, "09:05:01.007"},
        {"yyyy-MM-dd", morning, "2024-03-07"},
        {"yyyy-MM-dd'T'HH:mm:ss", morning, "2024-03-07T09:05:01"},
        {"H:m:s.S d/M/yy", morning, "9:5:1.0 7/3/24"},
        {"hh:mm a", morning, "09:05 AM"},
        {"h a", at(2024, 3, 7, 0, 30, 0, {}), "12 AM"},
        {"h a", at(2024, 3, 7, 12, 30, 0, {}), "12 PM"},
        {"HH:mm:ss.SSS", at(2024, 12, 31, 23, 59, 59, milliseconds{999}), "23:59:59.999"},
        // Fractions are truncated, never rounded up into the next second.
        {"ss.SSS", at(2024, 3, 7, 9, 5, 1, nanoseconds{7'999'999}), "01.007"},
        {"ss.SSSSSS", at(2024, 3, 7, 9, 5, 1, microseconds{7'123}), "01.007123"},
        // Before 1970 the second still counts down from the whole second before.
        {"yyyy HH:mm:ss.SSS", at(1969, 12, 31, 23, 59, 59, milliseconds{500}), "1969 23:59:59.500"},
        {"'it''s' HH 'o''clock'", morning, "it's 09 o'clock"},
        {"HH''mm", morning, "09'05"},
        {"E z - HH", morning, "E z - 09"},
        {"", morning, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format(c.pattern, c.date), c.expected) << c.pattern;
    }
}

TEST(DateFormatterTest, UsesTheLocalTimeZone) {
    const pf::Date instant = at(2024, 3, 7, 23, 5, 1, milliseconds{7});
    {
        const ScopedTimeZone zone("UTC");
        EXPECT_EQ(format("yyyy-MM-dd HH:mm:ss.SSS", instant), "2024-03-07 23:05:01.007");
    }
    {
        // POSIX TZ strings flip the sign, so "-2" means UTC+2. 23:05 on the 7th then becomes 01:05
        // on the 8th, which checks that the date rolls over too.
        const ScopedTimeZone zone("XYZ-2");  // two hours east of UTC
        EXPECT_EQ(format("yyyy-MM-dd HH:mm:ss.SSS", instant), "2024-03-08 01:05:01.007");
    }
}

TEST(DateFormatterTest, KeepsItsFormat) {
    pf::DateFormatter formatter;
    formatter.setDateFormat("HH:mm:ss.SSS");
    EXPECT_EQ(formatter.dateFormat(), "HH:mm:ss.SSS");
    const std::string now = formatter.stringFromDate(system_clock::now());
    // "HH:mm:ss.SSS" always produces 12 characters; since the current time is unknown, only the
    // positions of the separators are checked.
    ASSERT_EQ(now.size(), 12u);
    EXPECT_EQ(now[2], ':');
    EXPECT_EQ(now[5], ':');
    EXPECT_EQ(now[8], '.');
}

}  // namespace
