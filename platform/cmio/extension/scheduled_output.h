#pragma once

#include <cstdint>

namespace platform::cmio {

// The notice that the sink's buffer with this sequence number went out at
// this host time.
class ExtensionScheduledOutput {
public:
    ExtensionScheduledOutput(std::uint64_t sequenceNumber, std::uint64_t hostTimeInNanoseconds)
        : sequenceNumber_(sequenceNumber), hostTimeInNanoseconds_(hostTimeInNanoseconds) {}
    std::uint64_t sequenceNumber() const { return sequenceNumber_; }
    std::uint64_t hostTimeInNanoseconds() const { return hostTimeInNanoseconds_; }

private:
    std::uint64_t sequenceNumber_;
    std::uint64_t hostTimeInNanoseconds_;
};

}  // namespace platform::cmio
