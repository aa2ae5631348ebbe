#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/cmio/wire/message.h"
#include "platform/media/pixel_buffer.h"
#include "platform/media/sample_buffer.h"

namespace platform::cmio::wire {

// The receiving half of buffer sharing on one connection.
//
// Each registered buffer is mapped once (read-only, after its seals and size
// were checked) and reused for every frame that names it. A buffer is taken
// only when it is a picture of the stream's format, laid out as the platform
// lays out that format (size, pixel format, plane layout); only the bytes its
// planes need are mapped, whatever size its memfd claims, and a memfd smaller
// than that is refused. A buffer that is well described but not of the
// stream's format is refused without ending the connection: its hold goes
// back at once and the caller learns why. Every frame read
// becomes a sample buffer whose pixel buffer, when its last reference goes,
// calls `release` with the buffer's id: that is the hold the sender waits for.
//
// Thread rules: not thread-safe; the owner serialises calls. `release` may run
// on any thread, also after the importer is gone.
class BufferImporter {
public:
    using ReleaseFunction = std::function<void(std::uint64_t bufferID)>;

    BufferImporter(std::size_t maxRegistered, ReleaseFunction release)
        : maxRegistered_(maxRegistered), release_(std::move(release)) {}

    // Reads a descriptor written by BufferExporter::write for a stream whose
    // format is `expected`. The message's fds are taken from `fds` as the
    // descriptor announces them. nullptr and the reader failed for anything
    // inconsistent (a protocol error): unknown id, bad layout, a refused fd,
    // too many registrations. nullptr with the reader still ok when the
    // buffer is not of the expected format: `refusal` then says what it is
    // and what the stream takes. `bufferID`, when given, gets the sender's id
    // of the buffer (read or refused).
    media::CMSampleBufferRef read(MessageReader& r, std::vector<UniqueFD>& fds,
                                  const media::CMVideoFormatDescriptionRef& expected,
                                  std::string* refusal, std::uint64_t* bufferID = nullptr);

    void forget(std::uint64_t bufferID) { regions_.erase(bufferID); }
    std::size_t registered() const { return regions_.size(); }
    // Mappings made so far (each registration maps once).
    std::uint64_t mappingsCreated() const { return mappingsCreated_; }

private:
    struct Registered {
        media::MemfdRegionRef region;  // nullptr: refused, never mapped
        media::PixelBufferLayout layout;
    };

    void refuse(std::uint64_t bufferID, std::string text, std::string* refusal);

    const std::size_t maxRegistered_;
    ReleaseFunction release_;
    std::map<std::uint64_t, Registered> regions_;
    std::uint64_t mappingsCreated_ = 0;
};

}  // namespace platform::cmio::wire
