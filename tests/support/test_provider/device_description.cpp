/*
 * Parses the semicolon-separated key=value text of a test device into a DeviceDescription. A small
 * splitter cuts the text into fields and the streams value into items, and the first bad field
 * ends the parse, with its reason passed back through an optional error string.
 */
#include "tests/support/test_provider/device_description.h"

namespace {

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        // With no separator left, substr(start, npos) takes the rest, so "a;;b" gives "a", "", "b"
        // and empty text gives one empty part.
        parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) {
            return parts;
        }
        start = end + 1;
    }
}

// Appends to a prefix rather than inserting before a temporary: GCC 12's
// -Wrestrict misfires on `"literal" + std::string(...)` at -O3.
std::string quoted(std::string_view prefix, std::string_view text, std::string_view suffix) {
    std::string result(prefix);
    result += '"';
    result += text;
    result += '"';
    result += suffix;
    return result;
}

}  // namespace

std::optional<DeviceDescription> DeviceDescription::parse(std::string_view text,
                                                          std::string* error) {
    // The reason is stored only when the caller passed a non-null pointer; the result is empty
    // either way.
    auto fail = [error](std::string reason) -> std::optional<DeviceDescription> {
        if (error != nullptr) {
            *error = std::move(reason);
        }
        return std::nullopt;
    };
    DeviceDescription description;
    // Empty fields are skipped, so a trailing ';' or ";;" is accepted.
    for (std::string_view field : split(text, ';')) {
        if (field.empty()) {
            continue;
        }
        // The split is at the first '=', so a value may itself contain '='.
        const std::size_t equals = field.find('=');
        if (equals == std::string_view::npos) {
            return fail(quoted("", field, " is not key=value"));
        }
        const std::string_view key = field.substr(0, equals);
        const std::string_view value = field.substr(equals + 1);
        // A repeated uid or name key overwrites the earlier value.
        if (key == "uid") {
            description.uid = std::string(value);
        } else if (key == "name") {
            description.name = std::string(value);
        } else if (key == "streams") {
            // A repeated streams key replaces the earlier list rather than adding to it, and
            // "streams=" leaves no streams.
            description.streams.clear();
            if (value.empty()) {
                continue;
            }
            for (std::string_view item : split(value, ',')) {
                // rfind lets a stream name hold ':'; "a:b:sink" gives the name "a:b" with
                // direction sink, and ":source" gives an empty name.
                const std::size_t colon = item.rfind(':');
                if (colon == std::string_view::npos) {
                    return fail(quoted("stream ", item, " has no :source or :sink"));
                }
                Stream stream;
                stream.name = std::string(item.substr(0, colon));
                const std::string_view direction = item.substr(colon + 1);
                if (direction == "source") {
                    stream.direction = platform::cmio::StreamDirection::source;
                } else if (direction == "sink") {
                    stream.direction = platform::cmio::StreamDirection::sink;
                } else {
                    return fail(quoted("stream ", item, ": the direction must be source or sink"));
                }
                description.streams.push_back(std::move(stream));
            }
        } else {
            return fail(quoted("unknown key ", key, ""));
        }
    }
    return description;
}
