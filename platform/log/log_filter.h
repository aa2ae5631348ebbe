#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::log {

// Which categories write their debug and info entries. Parsed from a list like
// ORVIK_LOG: comma-separated "category" (in any subsystem),
// "subsystem:category", or "all".
//
// Thread rules: immutable after parse; callable from any thread.
class LogFilter {
public:
    static LogFilter parse(std::string_view list);
    // ORVIK_LOG as it was when first asked, for the rest of the process.
    static const LogFilter& fromEnvironment();

    bool enabled(std::string_view subsystem, std::string_view category) const;

private:
    bool all_ = false;
    std::vector<std::string> categories_;
    std::vector<std::pair<std::string, std::string>> qualified_;
};

}  // namespace platform::log
