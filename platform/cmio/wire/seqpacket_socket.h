#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/cmio/wire/message.h"
#include "platform/media/status.h"
#include "platform/media/unique_fd.h"

namespace platform::cmio::wire {

enum class IoResult { ok, wouldBlock, closed, protocolError };

// Whether a send may wait for room in the peer's queue. dontWait never does
// (MSG_DONTWAIT: a full queue is wouldBlock); ifSocketBlocks waits only when
// the socket itself is blocking. Every socket listen(), connect(), pair() and
// the socket server make is nonblocking, so on those neither waits.
enum class Wait { dontWait, ifSocketBlocks };

// Sends and receives whole messages with their fds on a SOCK_SEQPACKET socket.
// Receiving takes fds with MSG_CMSG_CLOEXEC; a truncated packet, truncated
// control data, more fds than announced or allowed, or a malformed header is a
// protocol error (every fd that came with it is closed).
//
// Thread rules: sendMessage and sendMessages may be called from several
// threads at once (each packet is sent whole); receiveMessage and receiveMessages from one thread
// at a time.
class SeqpacketSocket {
public:
    SeqpacketSocket() = default;
    explicit SeqpacketSocket(UniqueFD fd) : fd_(std::move(fd)) {}

    int fd() const { return fd_.get(); }
    bool isValid() const { return fd_.isValid(); }

    IoResult sendMessage(const MessageWriter& writer, Wait wait) const;
    IoResult sendMessage(const Message& message, const std::vector<int>& fds, Wait wait) const;
    // Messages without fds, in order, in one call (sendmmsg). ok when all went;
    // otherwise the status of the first that did not, with `*sent` (if given)
    // the number that went before it.
    IoResult sendMessages(const std::vector<Message>& messages, Wait wait,
                          std::size_t* sent = nullptr) const;
    IoResult receiveMessage(Message* out) const;
    // Every message waiting, up to maxCount (at most kMaxBatch), in one call;
    // each may be at most kMaxBatchedMessageSize bytes (a larger one is a
    // protocol error). ok with what was read appended to `out` in order;
    // wouldBlock when none waited; otherwise the status of the first that was
    // not a message, with the ones before it appended.
    IoResult receiveMessages(std::vector<Message>* out, std::size_t maxCount) const;
    static constexpr std::size_t kMaxBatch = 16;
    static constexpr std::size_t kMaxBatchedMessageSize = 4096;

    // A listening socket at path. A socket left there by a provider that ended
    // is replaced; kPermissionDenied when a running provider listens there.
    static OSStatus listen(const std::string& path, UniqueFD* out);
    // A connection to path; nonblocking. While the provider's accept queue
    // is full it tries again for up to 1.5 s.
    static OSStatus connect(const std::string& path, UniqueFD* out);
    // A connected pair (tests).
    static OSStatus pair(UniqueFD* a, UniqueFD* b);

private:
    UniqueFD fd_;
};

}  // namespace platform::cmio::wire
