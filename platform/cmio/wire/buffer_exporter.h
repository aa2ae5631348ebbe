#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "platform/cmio/wire/message.h"
#include "platform/cmio/wire/seqpacket_socket.h"
#include "platform/media/pixel_buffer.h"
#include "platform/media/sample_buffer.h"

namespace platform::cmio::wire {

// The sending half of buffer sharing on one connection.
//
// A buffer's memory is registered with the peer once (its fd and layout go
// with the first frame that uses it); later frames name it by id. Every frame
// sent is a hold: the exporter keeps the pixel buffer alive until the peer
// releases that hold, so a pool never reuses memory the peer still reads.
// Dropping the exporter (the connection ended) releases every hold.
//
// Thread rules: not thread-safe; the owner serialises calls.
class BufferExporter {
public:
    explicit BufferExporter(std::size_t maxHolds) : maxHolds_(maxHolds) {}

    // False when the peer already holds maxHolds buffers: a peer that does not
    // give buffers back gets no more.
    bool canSend() const { return holds_ < maxHolds_; }

    // Appends the sample's descriptor (id, layout + fd when new, format,
    // timing) to w. Call commit() once the message went out, or nothing
    // happens (the peer got nothing).
    void write(MessageWriter& w, const media::CMSampleBufferRef& sample);
    void commit(const media::CMSampleBufferRef& sample);

    // A release from the peer; false for a buffer it does not hold (a
    // protocol error).
    bool release(std::uint64_t bufferID);

    // Ids the peer registered whose memory no longer exists here; the peer
    // may unmap them. Each id is returned once.
    std::vector<std::uint64_t> takeForgotten();
    // Tells the peer about every such id (forgetBuffer), without waiting.
    void sendForgotten(const SeqpacketSocket& socket);
    // The same through `send`, which sends one message.
    void sendForgotten(const std::function<void(const MessageWriter&)>& send);

    std::size_t holds() const { return holds_; }
    std::size_t registered() const { return registered_.size(); }

private:
    struct Hold {
        media::CVPixelBufferRef buffer;
        std::size_t count = 0;
    };

    const std::size_t maxHolds_;
    std::size_t holds_ = 0;
    std::map<std::uint64_t, Hold> held_;
    std::map<std::uint64_t, std::weak_ptr<media::MemfdRegion>> registered_;
};

}  // namespace platform::cmio::wire
