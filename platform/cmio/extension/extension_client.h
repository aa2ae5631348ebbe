#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <sys/types.h>

namespace platform::cmio {

// A process connected to the provider's service. Immutable.
class ExtensionClient {
public:
    ExtensionClient(std::uint64_t clientID, pid_t pid, uid_t uid, std::string processName)
        : clientID_(clientID), pid_(pid), uid_(uid), processName_(std::move(processName)) {}

    // Unique for the life of the provider process.
    std::uint64_t clientID() const { return clientID_; }
    pid_t pid() const { return pid_; }
    uid_t uid() const { return uid_; }
    const std::string& processName() const { return processName_; }

private:
    std::uint64_t clientID_;
    pid_t pid_;
    uid_t uid_;
    std::string processName_;
};
using ExtensionClientRef = std::shared_ptr<const ExtensionClient>;

}  // namespace platform::cmio
