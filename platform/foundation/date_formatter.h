#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace platform::foundation {

using Date = std::chrono::system_clock::time_point;

// Formats dates in the process's local time zone (TZ, else /etc/localtime,
// read when the formatter is made) with a date-format pattern:
//
//   yyyy / y   year, at least that many digits     yy  year modulo 100, 2 digits
//   MM / M     month 1-12                          dd / d   day of month
//   HH / H     hour 0-23                           hh / h   hour 1-12
//   mm / m     minute                              ss / s   second
//   S...       fraction of a second, one digit per S, truncated (SSS: ms)
//   a          AM / PM
//   'text'     literal text ('' is one quote)
//
// A letter repeated n times pads its number with zeros to n digits. Any other
// character, unsupported letters included, is copied as it is.
//
// Thread rules: stringFromDate is callable from any thread; setDateFormat must
// not run while the formatter is used elsewhere.
class DateFormatter {
public:
    DateFormatter();

    void setDateFormat(std::string_view format);
    const std::string& dateFormat() const { return format_; }

    std::string stringFromDate(Date date) const;

private:
    struct Token {
        char field = 0;  // 0 for literal text
        int count = 0;
        std::string literal;
    };

    std::string format_;
    std::vector<Token> tokens_;
};

}  // namespace platform::foundation
