/*
 * Decides whether a connecting peer may talk to the manager by reading /proc. It first compares
 * the PID namespace links of the manager and the peer. It then walks the peer's chain of parents
 * through /proc/<pid>/stat, checking each process's pid and process group against the supervised
 * extensions. namespaceOf and parentAndGroup do the reading; refusal combines them and turns the
 * first reason it finds into text.
 */
#include "platform/sysext/daemon/extension_peer_check.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace platform::sysext {

namespace {

// Returns the target of /proc/<process>/ns/pid, or empty when the link cannot be read; one byte of
// the buffer is left unused.
std::string namespaceOf(const std::string& process) {
    char target[64];
    const std::string link = "/proc/" + process + "/ns/pid";
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// The parent's pid and the process group of pid, from /proc/<pid>/stat
// ("pid (comm) state ppid pgrp ..."; comm may hold spaces and parentheses).
bool parentAndGroup(pid_t pid, pid_t* parent, pid_t* group) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr) {
        return false;
    }
    char buffer[512];
    const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, file);
    std::fclose(file);
    buffer[n] = '\0';
    const std::string text(buffer, n);
    // The last ')' ends comm, so a name that itself holds ") " cannot shift the fields after it.
    const auto close = text.rfind(')');
    if (close == std::string::npos) {
        return false;
    }
    char state = 0;
    int ppid = 0;
    int pgrp = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) {
        return false;
    }
    *parent = ppid;
    *group = pgrp;
    return true;
}

}  // namespace

std::optional<std::string> ExtensionPeerCheck::refusal(
    pid_t peer, const std::map<pid_t, std::string>& supervised) {
    if (peer <= 0) {
        return "it runs in another PID namespace";
    }
    const std::string own = namespaceOf("self");
    const std::string theirs = namespaceOf(std::to_string(peer));
    // A peer that has ended, or whose /proc entry cannot be read, is refused rather than let
    // through.
    if (theirs.empty()) {
        return "its process " + std::to_string(peer) + " cannot be looked at";
    }
    // When the manager cannot read its own link, this comparison is skipped and only the ancestry
    // walk decides.
    if (!own.empty() && theirs != own) {
        return "process " + std::to_string(peer) + " runs in another PID namespace";
    }
    pid_t pid = peer;
    // Walks up at most 256 generations and stops at pid 1 or at the first unreadable stat, so a
    // vanished ancestor ends the walk with the peer allowed.
    for (int depth = 0; depth < 256 && pid > 1; ++depth) {
        pid_t parent = 0;
        pid_t group = 0;
        if (!parentAndGroup(pid, &parent, &group)) {
            break;
        }
        // Each supervised pid leads its own group, so checking the group too catches a descendant
        // whose chain of parents no longer reaches the extension, e.g. one still in group 4200 of
        // extension 4200.
        for (pid_t candidate : {pid, group}) {
            if (const auto it = supervised.find(candidate); it != supervised.end()) {
                return "process " + std::to_string(peer) + " belongs to the extension " +
                       it->second;
            }
        }
        pid = parent;
    }
    return std::nullopt;
}

}  // namespace platform::sysext
