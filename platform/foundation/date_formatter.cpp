/*
 * Formats a Date in the local time zone using a pattern such as "yyyy-MM-dd HH:mm:ss.SSS".
 * setDateFormat compiles the pattern into tokens, each either a run of one field letter with its
 * count or a piece of literal text. stringFromDate walks those tokens over the broken-down local
 * time. Letters outside "yMdHhmsSa", and quoted text, are copied as written.
 */
#include "platform/foundation/date_formatter.h"

#include <ctime>
#include <string_view>

namespace platform::foundation {

namespace {

constexpr std::string_view kFields = "yMdHhmsSa";

bool isAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Pads with zeros after the sign to at least minimumDigits: (7, 2) gives "07", (-5, 3) gives
// "-005", and (2024, 2) stays "2024".
void appendNumber(std::string* out, long long value, int minimumDigits) {
    std::string digits = std::to_string(value < 0 ? -value : value);
    if (value < 0) {
        out->push_back('-');
    }
    if (static_cast<int>(digits.size()) < minimumDigits) {
        out->append(static_cast<std::size_t>(minimumDigits) - digits.size(), '0');
    }
    out->append(digits);
}

}  // namespace

DateFormatter::DateFormatter() {
    // localtime_r reads the zone only once per process unless told to look again.
    tzset();
}

void DateFormatter::setDateFormat(std::string_view format) {
    format_ = std::string(format);
    tokens_.clear();
    const auto appendLiteral = [this](std::string_view text) {
        // Consecutive literal characters are merged into one token with field 0.
        if (tokens_.empty() || tokens_.back().field != 0) {
            tokens_.push_back(Token{});
        }
        tokens_.back().literal.append(text);
    };
    for (std::size_t i = 0; i < format.size();) {
        const char c = format[i];
        // Outside quotes, '' is one quote; "'at'" is the literal text at.
        if (c == '\'') {
            if (i + 1 < format.size() && format[i + 1] == '\'') {
                appendLiteral("'");
                i += 2;
                continue;
            }
            // Quoted text up to the closing quote (or the end); '' inside is a quote.
            std::size_t j = i + 1;
            while (j < format.size()) {
                if (format[j] == '\'') {
                    if (j + 1 < format.size() && format[j + 1] == '\'') {
                        appendLiteral("'");
                        j += 2;
                        continue;
                    }
                    break;
                }
                appendLiteral(format.substr(j, 1));
                ++j;
            }
            // i moves past the closing quote; after an unclosed quote it lands past the end, which
            // ends the loop.
            i = j + 1;
            continue;
        }
        if (isAsciiLetter(c) && kFields.find(c) != std::string_view::npos) {
            std::size_t j = i;
            // The count is the run length, so "MM" becomes field M with count 2 and months print
            // as 01 to 12.
            while (j < format.size() && format[j] == c) {
                ++j;
            }
            tokens_.push_back(Token{c, static_cast<int>(j - i), {}});
            i = j;
            continue;
        }
        appendLiteral(format.substr(i, 1));
        ++i;
    }
}

std::string DateFormatter::stringFromDate(Date date) const {
    using namespace std::chrono;
    // Flooring keeps the fraction non-negative for dates before the epoch.
    const auto seconds = floor<std::chrono::seconds>(date);
    const auto fraction = duration_cast<nanoseconds>(date - seconds).count();  // 0 ... 1e9-1
    const std::time_t t = system_clock::to_time_t(time_point_cast<system_clock::duration>(seconds));
    std::tm tm{};
    // If the local time cannot be computed, the result is an empty string.
    if (localtime_r(&t, &tm) == nullptr) {
        return std::string();
    }
    std::string out;
    for (const Token& token : tokens_) {
        const int n = token.count;
        switch (token.field) {
            case 0:
                out.append(token.literal);
                break;
            case 'y': {
                const long long year = 1900LL + tm.tm_year;
                // "yy" keeps the last two digits, folded into 0 to 99 even for negative years; any
                // other count pads the full year, so "y" gives 2024.
                if (n == 2) {
                    appendNumber(&out, ((year % 100) + 100) % 100, 2);
                } else {
                    appendNumber(&out, year, n);
                }
                break;
            }
            case 'M':
                appendNumber(&out, tm.tm_mon + 1, n);
                break;
            case 'd':
                appendNumber(&out, tm.tm_mday, n);
                break;
            case 'H':
                appendNumber(&out, tm.tm_hour, n);
                break;
            case 'h':
                // Twelve-hour clock: hour 0 prints 12, and hour 13 prints 1.
                appendNumber(&out, tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12, n);
                break;
            case 'm':
                appendNumber(&out, tm.tm_min, n);
                break;
            case 's':
                appendNumber(&out, tm.tm_sec, n);
                break;
            case 'S': {
                // Leading digits of the fraction, truncated; beyond nanoseconds, zeros.
                std::string digits = std::to_string(fraction);
                // Left-pads the nanoseconds to nine digits, then cuts or extends them to the
                // count: 5000000 ns becomes "005000000", so "SSS" gives "005".
                digits.insert(0, 9 - digits.size(), '0');
                digits.resize(static_cast<std::size_t>(n), '0');
                out.append(digits);
                break;
            }
            case 'a':
                // The field prints AM before noon and PM from noon on, whatever its count.
                out.append(tm.tm_hour < 12 ? "AM" : "PM");
                break;
            default:
                break;
        }
    }
    return out;
}

}  // namespace platform::foundation
