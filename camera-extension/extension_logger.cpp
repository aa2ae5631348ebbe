/*
 * Provides the extension's single logger, built on first use, and a fatal path that reports to
 * both standard error and the log before aborting.
 */
#include "camera-extension/extension_logger.h"

#include <cstdio>
#include <cstdlib>
#include <string>

const platform::log::Logger& logger() {
    // A function-local static is constructed once, and C++ makes that first construction
    // thread-safe.
    static const platform::log::Logger instance(std::string(kExtensionBundleIdentifier), "camera");
    return instance;
}

void fatalError(std::string_view message) {
    // The string_view is copied into a std::string to get the null-terminated text that %s needs.
    const std::string text(message);
    std::fprintf(stderr, "Fatal error: %s\n", text.c_str());
    logger().log(platform::log::Level::fault, "%s", text.c_str());
    std::abort();
}
