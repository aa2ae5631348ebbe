/*
 * Flattens the provider's devices into one stream list, each entry tagged with its device's
 * position, so a stream's wire index is its place in that list.
 */
#include "platform/cmio/service/published_streams.h"

namespace platform::cmio {

PublishedStreams::PublishedStreams(ExtensionProviderRef provider)
    : provider_(std::move(provider)), devices_(provider_->devices()) {
    for (std::uint32_t d = 0; d < devices_.size(); ++d) {
        for (const ExtensionStreamRef& stream : devices_[d]->streams()) {
            streams_.push_back(Stream{stream, d});
        }
    }
}

bool PublishedStreams::isSink(std::uint32_t index) const {
    return index < streams_.size() && streams_[index].stream->direction() == StreamDirection::sink;
}

// Matches by address, so only the published object itself is found, never an equal copy.
int PublishedStreams::indexOf(const ExtensionStream& stream) const {
    for (std::size_t i = 0; i < streams_.size(); ++i) {
        if (streams_[i].stream.get() == &stream) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

}  // namespace platform::cmio
