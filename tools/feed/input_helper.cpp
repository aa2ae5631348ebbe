/*
 * Finds the orvik-feed-input program and replaces this process with it, passing argv unchanged.
 */
#include "tools/feed/input_helper.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kHelperName = "orvik-feed-input";

// Folder of the running program, read from the /proc/self/exe link, or empty when that fails.
// readlink adds no terminating NUL, so n gives the string its length.
std::string executableDirectory() {
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) {
        return {};
    }
    const std::string path(buffer, static_cast<std::size_t>(n));
    return path.substr(0, path.find_last_of('/'));
}

}  // namespace

std::string InputHelper::path() {
    const std::string here = executableDirectory();
    if (here.empty()) {
        return kHelperName;
    }
    const std::string beside = here + "/" + kHelperName;
    if (::access(beside.c_str(), X_OK) == 0) {
        return beside;
    }
    // The build-time macro is joined to the neighbouring literals, so it must expand to a string
    // literal.
    return here + "/" ORVIK_BINDIR_TO_FEED_INPUT "/" + kHelperName;
}

int InputHelper::run(char** argv) {
    const std::string helper = path();
    ::execv(helper.c_str(), argv);
    // Reached only when execv failed, so errno still holds its reason.
    std::fprintf(stderr, "orvik-feed: cannot run its input program %s: %s\n", helper.c_str(),
                 std::strerror(errno));
    return 1;
}
