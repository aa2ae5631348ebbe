/*
 * Builds the environment an extension is started with. allowed matches a name against kAllowed,
 * exactly or by prefix for entries ending in '*'. The constructor keeps allowed entries of the
 * source environment that set does not override, appends set's pairs, and then fills a
 * NULL-terminated pointer array into entries_.
 */
#include "platform/sysext/daemon/extension_environment.h"

#include <cstring>

namespace platform::sysext {

namespace {

// The allow-list. Exact names, or a prefix when the entry ends in '*'.
constexpr const char* kAllowed[] = {
    // where things are
    "PATH", "HOME", "XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_DATA_DIRS", "CMIO_RUNTIME_DIR",
    // language, time, text
    "LANG", "LANGUAGE", "LC_*", "TZ",
    // the platform's log and the camera service's own settings
    "ORVIK_LOG", "CMIO_REQUEST_TIMEOUT_MS",
    // sanitizer builds (tests)
    "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "ASAN_SYMBOLIZER_PATH",
    "LLVM_SYMBOLIZER_PATH"};

}  // namespace

bool ExtensionEnvironment::allowed(const std::string& name) {
    for (const char* entry : kAllowed) {
        const std::size_t length = std::strlen(entry);
        // "LC_*" matches "LC_ALL" and "LC_TIME", and also a bare "LC_".
        if (length > 0 && entry[length - 1] == '*') {
            if (name.compare(0, length - 1, entry, length - 1) == 0) {
                return true;
            }
        } else if (name == entry) {
            return true;
        }
    }
    return false;
}

ExtensionEnvironment::ExtensionEnvironment(
    char* const* source, const std::vector<std::pair<std::string, std::string>>& set) {
    auto isSet = [&](const std::string& name) {
        for (const auto& [setName, value] : set) {
            if (setName == name) {
                return true;
            }
        }
        return false;
    };
    // A null source is tolerated and gives only set's entries.
    for (char* const* entry = source; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const auto equals = text.find('=');
        // Entries with no '=' or an empty name are dropped.
        if (equals == std::string::npos || equals == 0) {
            continue;
        }
        const std::string name = text.substr(0, equals);
        // Names in set are skipped here so each appears once, with set's value: PATH in both gives
        // only set's PATH.
        if (allowed(name) && !isSet(name)) {
            entries_.push_back(text);
        }
    }
    for (const auto& [name, value] : set) {
        entries_.push_back(name + "=" + value);
    }
    // Pointers are taken only after entries_ is complete, because growing the vector can move its
    // strings and invalidate earlier data() pointers.
    for (auto& entry : entries_) {
        pointers_.push_back(entry.data());
    }
    // execve needs the terminating null pointer.
    pointers_.push_back(nullptr);
}

}  // namespace platform::sysext
