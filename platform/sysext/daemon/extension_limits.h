#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform::sysext {

// What one extension may use while it runs. The defaults lie far above what
// a real camera uses (it runs a few dozen threads, maps well under 1 GiB and
// writes a few lines to its log); each can be changed with a variable of the
// manager's environment:
//
//   ORVIK_SYSEXTD_LIMIT_PROCESSES   processes and threads   (512)
//   ORVIK_SYSEXTD_LIMIT_MEMORY_MB   address space, MiB      (4096; 0: none)
//   ORVIK_SYSEXTD_LIMIT_FOLDER_MB   its working folder and
//                                   its /tmp, MiB each      (64)
//   ORVIK_SYSEXTD_LIMIT_FILE_MB     one file it writes, MiB (64)
//   ORVIK_SYSEXTD_LIMIT_LOG_KB      its log, KiB: it is moved to .log.old
//                                   past this, so both hold at most twice
//                                   this                    (1024)
//
// Processes, memory and file size are rlimits set inside its user namespace
// (processes count per user there, so the cap is the extension's alone and
// the user's own session keeps its room to fork). Folder sizes are the
// size of the tmpfs its working folder and /tmp are. Without namespaces
// (the fallback) the process cap is left out: there it would count every
// process of the user.
//
// Thread rules: none (plain data).
struct ExtensionLimits {
    std::uint64_t processes = 512;
    std::uint64_t memoryMiB = 4096;
    std::uint64_t folderMiB = 64;
    std::uint64_t fileMiB = 64;
    std::uint64_t logKiB = 1024;

    static ExtensionLimits fromEnvironment();

    // As orvik-sysext-enter's arguments ("--limit", "processes=512", ...)
    // and back; false for an argument it does not know.
    std::vector<std::string> arguments() const;
    bool parseArgument(const std::string& text);

    // In the child (async-signal-safe): sets the rlimits; with
    // withProcesses false the process cap is left alone. False (errno set)
    // when one could not be set.
    bool apply(bool withProcesses) const;
};

}  // namespace platform::sysext
