/*
 * Frames the extension manager's messages on a SOCK_SEQPACKET socket: send() turns one JSON object
 * into exactly one packet, receive() reads one packet without blocking and accepts it only as a
 * JSON object whose "type" is a string, and the field readers pull typed values out of a parsed
 * message without throwing. receive() relies on stringField() for its "type" check.
 */
#include "platform/sysext/manager_protocol.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace platform::sysext::protocol {

bool send(int fd, const nlohmann::json& message) {
    // dump() replaces invalid UTF-8 instead of throwing.
    const std::string text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Checked before sending, so an oversized message never reaches the peer.
    if (text.size() > kMaxMessageSize) {
        return false;
    }
    for (;;) {
        // MSG_NOSIGNAL turns a vanished peer into an error instead of SIGPIPE; a packet socket
        // sends the whole text or nothing, so any other count is failure.
        const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return n == static_cast<ssize_t>(text.size());
    }
}

ReceiveResult receive(int fd, nlohmann::json* out) {
    // One byte over the limit: a packet of 65537 bytes reads as n = 65537 > kMaxMessageSize, and a
    // longer one sets MSG_TRUNC, so both are refused.
    std::vector<char> buffer(kMaxMessageSize + 1);
    iovec iov{buffer.data(), buffer.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = 0;
    do {
        // MSG_DONTWAIT keeps the caller's event loop from blocking; MSG_CMSG_CLOEXEC keeps any
        // passed fds out of exec'd children until they are closed below.
        n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? ReceiveResult::wouldBlock
                                                         : ReceiveResult::closed;
    }
    bool gotFds = false;
    // Passed descriptors are closed before any verdict, so even a rejected or empty packet leaks
    // none.
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            gotFds = true;
            const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            const auto* fds = reinterpret_cast<const int*>(CMSG_DATA(c));
            for (std::size_t i = 0; i < count; ++i) {
                ::close(fds[i]);
            }
        }
    }
    // Zero bytes means the peer shut the connection down.
    if (n == 0) {
        return ReceiveResult::closed;
    }
    if (gotFds || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 ||
        static_cast<std::size_t>(n) > kMaxMessageSize) {
        return ReceiveResult::invalid;
    }
    nlohmann::json json = nlohmann::json::parse(buffer.data(), buffer.data() + n, nullptr,
                                                /*allow_exceptions=*/false);
    if (json.is_discarded() || !json.is_object() || !stringField(json, "type")) {
        return ReceiveResult::invalid;
    }
    *out = std::move(json);
    return ReceiveResult::ok;
}

std::optional<std::string> stringField(const nlohmann::json& message, const char* key) {
    if (!message.is_object()) {
        return std::nullopt;
    }
    const auto it = message.find(key);
    if (it == message.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get_ref<const std::string&>();
}

std::optional<bool> boolField(const nlohmann::json& message, const char* key) {
    if (!message.is_object()) {
        return std::nullopt;
    }
    const auto it = message.find(key);
    if (it == message.end() || !it->is_boolean()) {
        return std::nullopt;
    }
    return it->get<bool>();
}

std::optional<long long> integerField(const nlohmann::json& message, const char* key) {
    if (!message.is_object()) {
        return std::nullopt;
    }
    const auto it = message.find(key);
    if (it == message.end() || !it->is_number_integer()) {
        return std::nullopt;
    }
    return it->get<long long>();
}

}  // namespace platform::sysext::protocol
