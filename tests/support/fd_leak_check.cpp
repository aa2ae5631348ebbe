/*
 * Lists this process's open descriptors by reading /proc/self/fd, and describes the descriptors
 * that appear in a later listing but not in an earlier one, each with the path its link points to.
 */
#include "tests/support/fd_leak_check.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>

namespace orvik::test {

std::set<int> openFds() {
    std::set<int> fds;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return fds;
    }
    // Reading the directory holds a descriptor of its own, which is left out so the listing does
    // not report itself.
    const int own = dirfd(dir);
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        const int fd = std::atoi(entry->d_name);
        if (fd != own) {
            fds.insert(fd);
        }
    }
    closedir(dir);
    return fds;
}

std::string describeNewFds(const std::set<int>& before, const std::set<int>& after) {
    std::string text;
    for (int fd : after) {
        if (before.count(fd) != 0) {
            continue;
        }
        char target[256] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        // readlink adds no NUL, so only the n bytes it returns are used; a failed read shows as
        // "?".
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        text += " fd " + std::to_string(fd) + " -> " +
                (n > 0 ? std::string(target, static_cast<size_t>(n)) : "?");
    }
    return text;
}

}  // namespace orvik::test
