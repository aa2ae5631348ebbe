#include "platform/cmio/wire/seqpacket_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

namespace platform::cmio::wire {

namespace {

// Room for more fds than any message may carry, so an oversupply is seen
// (and closed) rather than silently truncated.
constexpr std::size_t kFdRoom = 8;

bool fillAddress(const std::string& path, sockaddr_un* address) {
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    if (path.size() >= sizeof address->sun_path) {
        return false;
    }
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace

IoResult SeqpacketSocket::sendMessage(const MessageWriter& writer, Wait wait) const {
    return sendMessage(const_cast<MessageWriter&>(writer).message(), writer.borrowedFds(), wait);
}

IoResult SeqpacketSocket::sendMessage(const Message& message, const std::vector<int>& fds,
                                      Wait wait) const {
    const std::vector<std::uint8_t> packet = encodePacket(message, fds.size());
    iovec iov{const_cast<std::uint8_t*>(packet.data()), packet.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFdsPerMessage)] = {};
    if (!fds.empty()) {
        if (fds.size() > kMaxFdsPerMessage) {
            return IoResult::protocolError;
        }
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        cmsg->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(cmsg), fds.data(), sizeof(int) * fds.size());
    }
    const int flags = MSG_NOSIGNAL | (wait == Wait::dontWait ? MSG_DONTWAIT : 0);
    for (;;) {
        const ssize_t n = ::sendmsg(fd_.get(), &msg, flags);
        if (n >= 0) {
            return IoResult::ok;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
            return IoResult::wouldBlock;
        }
        return IoResult::closed;
    }
}

IoResult SeqpacketSocket::sendMessages(const std::vector<Message>& messages, Wait wait,
                                       std::size_t* sent) const {
    std::size_t done = 0;
    IoResult result = IoResult::ok;
    const int flags = MSG_NOSIGNAL | (wait == Wait::dontWait ? MSG_DONTWAIT : 0);
    while (done < messages.size() && result == IoResult::ok) {
        const std::size_t count = std::min(messages.size() - done, kMaxBatch);
        std::vector<std::uint8_t> packets[kMaxBatch];
        iovec iovs[kMaxBatch];
        mmsghdr headers[kMaxBatch] = {};
        for (std::size_t i = 0; i < count; ++i) {
            packets[i] = encodePacket(messages[done + i], 0);
            iovs[i] = iovec{packets[i].data(), packets[i].size()};
            headers[i].msg_hdr.msg_iov = &iovs[i];
            headers[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = ::sendmmsg(fd_.get(), headers, static_cast<unsigned>(count), flags);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) {
            result = IoResult::wouldBlock;
        } else {
            result = IoResult::closed;
        }
    }
    if (sent != nullptr) {
        *sent = done;
    }
    return result;
}

namespace {

// What recvmsg (or one entry of recvmmsg) delivered: `n` bytes at `data` and
// the fds in the control data, as a message. Every fd is closed unless the
// message takes it.
IoResult takeReceived(msghdr& msg, std::size_t n, const std::uint8_t* data, Message* out) {
    std::vector<UniqueFD> fds;
    bool badControl = (msg.msg_flags & MSG_CTRUNC) != 0;
    for (cmsghdr* cmsg = CMSG_FIRSTHDR(&msg); cmsg != nullptr; cmsg = CMSG_NXTHDR(&msg, cmsg)) {
        if (cmsg->cmsg_level == SOL_SOCKET && cmsg->cmsg_type == SCM_RIGHTS) {
            const std::size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(cmsg) + i * sizeof(int), sizeof fd);
                fds.emplace_back(fd);
            }
        } else {
            badControl = true;
        }
    }
    if (n == 0 && fds.empty()) {
        return IoResult::closed;  // orderly shutdown
    }
    if (badControl || (msg.msg_flags & MSG_TRUNC) != 0) {
        return IoResult::protocolError;  // fds close with the vector
    }
    if (decodePacket(data, n, std::move(fds), out) != DecodeResult::ok) {
        return IoResult::protocolError;
    }
    return IoResult::ok;
}

struct ControlRoom {
    alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(int) * kFdRoom)];
};

}  // namespace

IoResult SeqpacketSocket::receiveMessage(Message* out) const {
    // One buffer per thread, reused and never cleared: the message is copied
    // out of it, and clearing 64 KiB for every message of some hundred bytes
    // cost more than the rest of the receive.
    constexpr std::size_t kBufferSize = kMaxMessageSize + 1;
    thread_local const std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kBufferSize]);
    iovec iov{buffer.get(), kBufferSize};
    ControlRoom control;
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.bytes;
    msg.msg_controllen = sizeof control.bytes;

    ssize_t n;
    do {
        n = ::recvmsg(fd_.get(), &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? IoResult::wouldBlock : IoResult::closed;
    }
    return takeReceived(msg, static_cast<std::size_t>(n), buffer.get(), out);
}

IoResult SeqpacketSocket::receiveMessages(std::vector<Message>* out, std::size_t maxCount) const {
    constexpr std::size_t kSlot = kMaxBatchedMessageSize + 1;
    maxCount = std::min(maxCount, kMaxBatch);
    if (maxCount == 0) {
        return IoResult::ok;
    }
    thread_local const std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kSlot * kMaxBatch]);
    ControlRoom control[kMaxBatch];
    iovec iov[kMaxBatch];
    mmsghdr messages[kMaxBatch] = {};
    for (std::size_t i = 0; i < maxCount; ++i) {
        iov[i] = iovec{buffer.get() + i * kSlot, kSlot};
        msghdr& msg = messages[i].msg_hdr;
        msg.msg_iov = &iov[i];
        msg.msg_iovlen = 1;
        msg.msg_control = control[i].bytes;
        msg.msg_controllen = sizeof control[i].bytes;
    }
    int n;
    do {
        n = ::recvmmsg(fd_.get(), messages, static_cast<unsigned>(maxCount),
                       MSG_CMSG_CLOEXEC | MSG_DONTWAIT, nullptr);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? IoResult::wouldBlock : IoResult::closed;
    }
    IoResult result = IoResult::ok;
    for (int i = 0; i < n; ++i) {
        Message message;
        // After the first that is not a message, the rest are only taken
        // apart so that their fds close.
        const IoResult taken = takeReceived(messages[i].msg_hdr, messages[i].msg_len,
                                            buffer.get() + i * kSlot, &message);
        if (result != IoResult::ok) {
            continue;
        }
        if (taken == IoResult::ok) {
            out->push_back(std::move(message));
        } else {
            result = taken;
        }
    }
    return result;
}

OSStatus SeqpacketSocket::listen(const std::string& path, UniqueFD* out) {
    sockaddr_un address;
    if (!fillAddress(path, &address)) {
        return status::kInvalidArgument;
    }
    UniqueFD fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        return status::kAllocationFailed;
    }
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        // A socket that still answers belongs to a running provider: leave it.
        // One that refuses is left over from a provider that ended.
        UniqueFD probe;
        if (connect(path, &probe) == kNoErr) {
            return status::kPermissionDenied;
        }
        ::unlink(path.c_str());
    }
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return errno == EADDRINUSE ? status::kPermissionDenied : status::kAllocationFailed;
    }
    ::chmod(path.c_str(), 0600);
    if (::listen(fd.get(), 64) != 0) {
        return status::kAllocationFailed;
    }
    *out = std::move(fd);
    return kNoErr;
}

namespace {

// How long connect() keeps trying while the provider's accept queue is full.
constexpr std::chrono::milliseconds kConnectPatience{1500};

}  // namespace

OSStatus SeqpacketSocket::connect(const std::string& path, UniqueFD* out) {
    sockaddr_un address;
    if (!fillAddress(path, &address)) {
        return status::kInvalidArgument;
    }
    // Non-blocking from the start: a provider whose accept queue is full
    // (hung, stopped, hostile) answers EAGAIN instead of blocking us forever.
    // A full queue is also what a burst of connections looks like to a
    // provider that works (others connecting at the same moment, or a flood
    // it is shedding): try again for a while before giving up on it.
    UniqueFD fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        return status::kAllocationFailed;
    }
    const auto giveUp = std::chrono::steady_clock::now() + kConnectPatience;
    int rc;
    for (;;) {
        rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        if (rc == 0 || errno == EINTR) {
            if (rc == 0) {
                break;
            }
            continue;
        }
        if (errno != EAGAIN || std::chrono::steady_clock::now() >= giveUp) {
            break;
        }
        ::poll(nullptr, 0, 5);
    }
    if (rc != 0) {
        return errno == EACCES ? status::kPermissionDenied : status::kNotConnected;
    }
    *out = std::move(fd);
    return kNoErr;
}

OSStatus SeqpacketSocket::pair(UniqueFD* a, UniqueFD* b) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) {
        return status::kAllocationFailed;
    }
    *a = UniqueFD(fds[0]);
    *b = UniqueFD(fds[1]);
    return kNoErr;
}

}  // namespace platform::cmio::wire
