#pragma once

#include "platform/log/log.h"

namespace platform::log {

// Where log entries go when no capture hook is set.
//
// Thread rules: write() is callable from any thread.
class LogBackend {
public:
    virtual ~LogBackend() = default;
    virtual void write(const Entry& entry) = 0;

    // The process's backend, chosen on first use: journald's native socket when
    // it exists, else standard error. Lives for the rest of the process.
    static LogBackend& active();
};

}  // namespace platform::log
