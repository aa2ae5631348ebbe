/*
 * Encodes outgoing frames so each memfd region's fd and layout cross once; write() builds the
 * descriptor, commit() registers the region and counts a hold, release() drops one,
 * takeForgotten() reports regions whose memory is gone.
 */
#include "platform/cmio/wire/buffer_exporter.h"

#include "platform/cmio/wire/sample_codec.h"

namespace platform::cmio::wire {

void BufferExporter::write(MessageWriter& w, const media::CMSampleBufferRef& sample) {
    const media::CVPixelBufferRef& buffer = sample->imageBuffer();
    const media::MemfdRegionRef& region = buffer->region();
    // A region counts as registered only after commit(), so a write whose message never went out
    // sends the fd again.
    const bool isNew = registered_.count(region->id()) == 0;
    w.u64(region->id());
    w.u8(isNew ? 1 : 0);
    if (isNew) {
        writeLayout(w, buffer->layout());
        w.fd(region->fd());
    }
    writeFormat(w, *sample->formatDescription());
    writeTiming(w, sample->timing());
    w.u8(sample->dataReady() ? 1 : 0);
}

void BufferExporter::commit(const media::CMSampleBufferRef& sample) {
    const media::CVPixelBufferRef& buffer = sample->imageBuffer();
    const std::uint64_t id = buffer->region()->id();
    registered_.emplace(id, buffer->region());
    // Counted per id: a buffer may be sent again before its first release; the strong reference
    // stays until the count reaches zero.
    Hold& hold = held_[id];
    hold.buffer = buffer;
    hold.count += 1;
    holds_ += 1;
}

bool BufferExporter::release(std::uint64_t bufferID) {
    const auto it = held_.find(bufferID);
    if (it == held_.end()) {
        return false;
    }
    holds_ -= 1;
    if (--it->second.count == 0) {
        held_.erase(it);
    }
    return true;
}

std::vector<std::uint64_t> BufferExporter::takeForgotten() {
    std::vector<std::uint64_t> ids;
    for (auto it = registered_.begin(); it != registered_.end();) {
        // Expired means no reference is left here, so no hold remains; erasing returns each id
        // once.
        if (it->second.expired()) {
            ids.push_back(it->first);
            it = registered_.erase(it);
        } else {
            ++it;
        }
    }
    return ids;
}

void BufferExporter::sendForgotten(const SeqpacketSocket& socket) {
    sendForgotten([&socket](const MessageWriter& f) { socket.sendMessage(f, Wait::dontWait); });
}

void BufferExporter::sendForgotten(const std::function<void(const MessageWriter&)>& send) {
    for (std::uint64_t forgotten : takeForgotten()) {
        MessageWriter f(MessageType::forgetBuffer);
        f.u64(forgotten);
        send(f);
    }
}

}  // namespace platform::cmio::wire
