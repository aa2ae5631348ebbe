/*
 * Formats log entries as journald native-protocol fields and sends each as one datagram on an
 * unconnected Unix socket opened by the constructor. write encodes the entry with the program's
 * short name as identifier and calls send. send retries on EINTR, moves to sendInMemfd when the
 * kernel reports the datagram too large or out of buffers, and otherwise reports failure, after
 * which write falls back to the standard error backend. sendInMemfd copies the datagram into a
 * sealed memfd and passes its descriptor in an SCM_RIGHTS message.
 */
#include "platform/log/journal_backend.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/log/stderr_backend.h"

namespace platform::log {

namespace {

// "a=b" becomes "MESSAGE=a=b\n"; "x\ny" becomes "MESSAGE\n", the length bytes 03 00 00 00 00 00 00
// 00, then "x\ny\n".
void appendField(std::string* out, const char* name, std::string_view value) {
    out->append(name);
    if (value.find('\n') == std::string_view::npos) {
        out->push_back('=');
        out->append(value);
    } else {
        // Binary-safe form: name, newline, 64-bit little-endian length, value.
        out->push_back('\n');
        // Emitted least significant byte first, eight bytes whatever the size.
        std::uint64_t length = value.size();
        for (int i = 0; i < 8; ++i) {
            out->push_back(static_cast<char>(length & 0xff));
            length >>= 8;
        }
        out->append(value);
    }
    out->push_back('\n');
}

}  // namespace

JournalBackend::JournalBackend(std::string socketPath)
    : socketPath_(std::move(socketPath)),
      socket_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}

JournalBackend::~JournalBackend() {
    if (socket_ >= 0) {
        ::close(socket_);
    }
}

int JournalBackend::priority(Level level) {
    switch (level) {
        case Level::debug:
            return 7;  // LOG_DEBUG
        case Level::info:
            return 6;  // LOG_INFO
        case Level::defaultLevel:
            return 5;  // LOG_NOTICE
        case Level::error:
            return 3;  // LOG_ERR
        case Level::fault:
            return 2;  // LOG_CRIT
    }
    // Reached only for a Level value outside the listed cases.
    return 5;
}

std::string JournalBackend::encode(const Entry& entry, const std::string& identifier) {
    std::string datagram;
    // The extra 96 bytes are a capacity hint for field names, separators and the priority digit.
    datagram.reserve(entry.message.size() + entry.subsystem.size() + entry.category.size() +
                     identifier.size() + 96);
    appendField(&datagram, "MESSAGE", entry.message);
    appendField(&datagram, "PRIORITY", std::to_string(priority(entry.level)));
    appendField(&datagram, "SYSLOG_IDENTIFIER", identifier);
    appendField(&datagram, "SUBSYSTEM", entry.subsystem);
    appendField(&datagram, "CATEGORY", entry.category);
    return datagram;
}

void JournalBackend::write(const Entry& entry) {
    if (!send(encode(entry, program_invocation_short_name))) {
        StderrBackend::writeLine(StderrBackend::formatLine(StderrBackend::timestamp(), entry));
    }
}

bool JournalBackend::send(const std::string& datagram) const {
    if (socket_ < 0) {
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Rejects a path leaving no room for the terminating NUL, which the memcpy below copies too.
    if (socketPath_.size() >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
    // Unconnected: each send finds journald anew, so a restarted journald
    // keeps receiving.
    for (;;) {
        // MSG_NOSIGNAL keeps a failed send from raising SIGPIPE in the process.
        const ssize_t sent = ::sendto(socket_, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                                      reinterpret_cast<const sockaddr*>(&address), sizeof address);
        if (sent >= 0) {
            return true;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EMSGSIZE || errno == ENOBUFS) {
            return sendInMemfd(datagram);
        }
        return false;
    }
}

bool JournalBackend::sendInMemfd(const std::string& datagram) const {
    const int fd = memfd_create("journal-entry", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        return false;
    }
    bool sent = false;
    std::string_view rest = datagram;
    // Handles partial writes; a zero write or an error other than EINTR stops the loop with rest
    // non-empty, and then nothing is sent.
    while (!rest.empty()) {
        const ssize_t written = ::write(fd, rest.data(), rest.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            break;
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    // journald accepts a memfd only when it is sealed against change.
    if (rest.empty() &&
        ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Called only from send after its length check, so the path fits here.
        std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
        // Sized and aligned for one control header carrying one descriptor.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_name = &address;
        message.msg_namelen = sizeof address;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        // Copied with memcpy because CMSG_DATA need not be aligned for int.
        std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
        ssize_t result = 0;
        do {
            result = ::sendmsg(socket_, &message, MSG_NOSIGNAL);
        } while (result < 0 && errno == EINTR);
        sent = result >= 0;
    }
    ::close(fd);
    return sent;
}

}  // namespace platform::log
