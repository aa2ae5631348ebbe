#pragma once

#include <string>

#include "platform/log/log_backend.h"

namespace platform::log {

// Sends entries to journald over its native protocol: one datagram of
// "FIELD=value" lines per entry (values containing a newline in the
// length-prefixed binary form), with MESSAGE, PRIORITY, SYSLOG_IDENTIFIER and
// the entry's SUBSYSTEM and CATEGORY. An entry too large for a datagram
// travels in a sealed memfd passed over the socket, as journald expects.
// When journald cannot be reached the entry goes to standard error instead.
//
// Thread rules: callable from any thread (one datagram per call).
class JournalBackend final : public LogBackend {
public:
    static constexpr const char* kDefaultSocketPath = "/run/systemd/journal/socket";

    explicit JournalBackend(std::string socketPath);
    ~JournalBackend() override;
    JournalBackend(const JournalBackend&) = delete;
    JournalBackend& operator=(const JournalBackend&) = delete;

    bool isValid() const { return socket_ >= 0; }
    void write(const Entry& entry) override;

    // The datagram for one entry.
    static std::string encode(const Entry& entry, const std::string& identifier);
    // syslog priority journald files the level under.
    static int priority(Level level);

private:
    bool send(const std::string& datagram) const;
    bool sendInMemfd(const std::string& datagram) const;

    std::string socketPath_;
    // Owned; the log sits below media, so it keeps its one fd without UniqueFD.
    int socket_ = -1;
};

}  // namespace platform::log
