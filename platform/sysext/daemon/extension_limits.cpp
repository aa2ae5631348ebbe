/*
 * Holds one extension's resource caps, read from the manager's environment, turned into
 * orvik-sysext-enter arguments and back, and applied as rlimits in the child. Each field falls
 * back to its default when its variable is missing or not a plain decimal number. For each rlimit,
 * a value of 0 means no cap.
 */
#include "platform/sysext/daemon/extension_limits.h"

#include <sys/resource.h>

#include <cstdlib>

namespace platform::sysext {

namespace {

// An unset or empty variable gives fallback, and so does trailing text ("64MB") or a leading '-'.
// That '-' check matters because strtoull would otherwise wrap a negative value into a huge one.
// "128" gives 128.
std::uint64_t envNumber(const char* name, std::uint64_t fallback) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return fallback;
    }
    char* end = nullptr;
    const unsigned long long number = std::strtoull(value, &end, 10);
    return end != nullptr && *end == '\0' && *value != '-' ? number : fallback;
}

constexpr std::uint64_t kMiB = 1024 * 1024;

bool setLimit(int resource, std::uint64_t value) {
    // The soft and hard limits are set to the same value, so the process cannot raise the cap
    // again later.
    const rlimit limit{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
    return ::setrlimit(resource, &limit) == 0;
}

// The sanitizers reserve terabytes of address space up front: an address
// space cap would stop the program before main.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kAddressSpaceCapWorks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kAddressSpaceCapWorks = false;
#else
constexpr bool kAddressSpaceCapWorks = true;
#endif
#else
constexpr bool kAddressSpaceCapWorks = true;
#endif

}  // namespace

ExtensionLimits ExtensionLimits::fromEnvironment() {
    ExtensionLimits l;
    l.processes = envNumber("ORVIK_SYSEXTD_LIMIT_PROCESSES", l.processes);
    l.memoryMiB = envNumber("ORVIK_SYSEXTD_LIMIT_MEMORY_MB", l.memoryMiB);
    l.folderMiB = envNumber("ORVIK_SYSEXTD_LIMIT_FOLDER_MB", l.folderMiB);
    l.fileMiB = envNumber("ORVIK_SYSEXTD_LIMIT_FILE_MB", l.fileMiB);
    l.logKiB = envNumber("ORVIK_SYSEXTD_LIMIT_LOG_KB", l.logKiB);
    return l;
}

std::vector<std::string> ExtensionLimits::arguments() const {
    return {"--limit", "processes=" + std::to_string(processes),
            "--limit", "memory=" + std::to_string(memoryMiB),
            "--limit", "file=" + std::to_string(fileMiB)};
}

// Splits at the first '='. The value must be decimal up to the end of the text: "memory=2048" sets
// memoryMiB to 2048, "memory=2G" is rejected, and any other name is rejected.
bool ExtensionLimits::parseArgument(const std::string& text) {
    const auto equals = text.find('=');
    if (equals == std::string::npos) {
        return false;
    }
    const std::string name = text.substr(0, equals);
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str() + equals + 1, &end, 10);
    if (end == nullptr || *end != '\0') {
        return false;
    }
    if (name == "processes") {
        processes = value;
    } else if (name == "memory") {
        memoryMiB = value;
    } else if (name == "file") {
        fileMiB = value;
    } else {
        return false;
    }
    return true;
}

// Caps are applied in the order processes, memory, then file size, stopping at the first failure
// with setrlimit's errno. MiB are turned into bytes: 4096 MiB gives an RLIMIT_AS of 4,294,967,296.
// The address-space cap is skipped in sanitizer builds.
bool ExtensionLimits::apply(bool withProcesses) const {
    if (withProcesses && processes > 0 && !setLimit(RLIMIT_NPROC, processes)) {
        return false;
    }
    if (kAddressSpaceCapWorks && memoryMiB > 0 && !setLimit(RLIMIT_AS, memoryMiB * kMiB)) {
        return false;
    }
    return fileMiB == 0 || setLimit(RLIMIT_FSIZE, fileMiB * kMiB);
}

}  // namespace platform::sysext
