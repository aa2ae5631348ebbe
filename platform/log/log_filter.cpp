/*
 * Turns a comma-separated list such as ORVIK_LOG into a LogFilter and answers whether a subsystem
 * and category may write debug and info entries. parse builds the three sets once, fromEnvironment
 * caches the parsed variable for the process, and enabled only reads them, so any thread may call
 * it.
 */
#include "platform/log/log_filter.h"

#include <cstdlib>

namespace platform::log {

namespace {

// Strips spaces and tabs at both ends; an all-blank item becomes empty, which parse then skips.
std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

}  // namespace

LogFilter LogFilter::parse(std::string_view list) {
    LogFilter filter;
    // Each pass cuts one item off the front. Example: " net , ui:draw,,all" gives categories_
    // {"net"}, qualified_ {("ui","draw")} and all_ true; the empty item between the two commas is
    // skipped.
    while (!list.empty()) {
        const auto comma = list.find(',');
        const std::string_view item = trim(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        if (item.empty()) {
            continue;
        }
        if (item == "all") {
            filter.all_ = true;
            continue;
        }
        const auto colon = item.find(':');
        if (colon == std::string_view::npos) {
            filter.categories_.emplace_back(item);
        } else {
            const std::string_view subsystem = trim(item.substr(0, colon));
            const std::string_view category = trim(item.substr(colon + 1));
            // A pair with an empty side, such as "ui:", is dropped rather than kept as a bare
            // category.
            if (!subsystem.empty() && !category.empty()) {
                filter.qualified_.emplace_back(subsystem, category);
            }
        }
    }
    return filter;
}

const LogFilter& LogFilter::fromEnvironment() {
    // Read once in a static initializer; an unset variable parses as an empty list, so enabled is
    // then false for every category.
    static const LogFilter filter = [] {
        const char* value = std::getenv("ORVIK_LOG");
        return parse(value != nullptr ? value : "");
    }();
    return filter;
}

bool LogFilter::enabled(std::string_view subsystem, std::string_view category) const {
    if (all_) {
        return true;
    }
    // A bare name matches that category in any subsystem.
    for (const std::string& name : categories_) {
        if (name == category) {
            return true;
        }
    }
    for (const auto& [sub, cat] : qualified_) {
        if (sub == subsystem && cat == category) {
            return true;
        }
    }
    return false;
}

}  // namespace platform::log
