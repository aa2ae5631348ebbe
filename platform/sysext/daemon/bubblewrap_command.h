#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/foundation/error.h"

namespace platform::sysext {

// bwrap's command line for one extension (what it sees is described in
// extension_sandbox.h), and whether bwrap can make namespaces here at all.
//
// Thread rules: none (plain functions); probe() forks and waits, call it
// from the manager's thread.
class BubblewrapCommand {
public:
    struct Mounts {
        std::string installation;
        std::string workDirectory;
        std::string providersDirectory;
        std::vector<std::string> extraReadOnly;
        std::string enterProgram;  // orvik-sysext-enter
        std::vector<std::string> enterArguments;
        std::uint64_t folderMiB = 64;  // the working folder's and /tmp's tmpfs
    };

    // bwrap on PATH (then /usr/bin/bwrap); empty when there is none.
    static std::string find();

    // bwrap's arguments (argv[0] included) up to and including "--", then
    // the command inside: enterProgram with the walls' paths, "--" and the
    // program.
    static std::vector<std::string> build(const std::string& bwrap, const Mounts& mounts,
                                          const std::string& program);

    // Runs enterProgram --probe under bwrap with the same namespaces: true
    // when it worked, else error holds bwrap's complaint.
    static bool probe(const std::string& bwrap, const std::string& enterProgram,
                      foundation::Error* error = nullptr);
};

}  // namespace platform::sysext
