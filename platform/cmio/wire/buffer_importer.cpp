#include "platform/cmio/wire/buffer_importer.h"

#include "platform/cmio/wire/sample_codec.h"

namespace platform::cmio::wire {

media::CMSampleBufferRef BufferImporter::read(MessageReader& r, std::vector<UniqueFD>& fds) {
    const std::uint64_t id = r.u64();
    const std::uint8_t isNew = r.u8();
    if (!r.ok() || isNew > 1) {
        r.fail();
        return nullptr;
    }
    if (isNew == 1) {
        const media::PixelBufferLayout layout = readLayout(r);
        if (!r.ok() || fds.size() != 1 || regions_.count(id) != 0 ||
            regions_.size() >= maxRegistered_) {
            r.fail();
            return nullptr;
        }
        media::MemfdRegionRef region;
        if (media::MemfdRegion::importSealed(std::move(fds.front()), layout.dataSize, &region) !=
            kNoErr) {
            fds.clear();
            r.fail();
            return nullptr;
        }
        fds.clear();
        mappingsCreated_ += 1;
        regions_.emplace(id, Registered{std::move(region), layout});
    } else if (!fds.empty()) {
        r.fail();
        return nullptr;
    }
    const auto it = regions_.find(id);
    if (it == regions_.end()) {
        r.fail();
        return nullptr;
    }
    const media::CMVideoFormatDescriptionRef format = readFormat(r);
    const media::CMSampleTimingInfo timing = readTiming(r);
    const std::uint8_t dataReady = r.u8();
    const media::PixelBufferLayout& layout = it->second.layout;
    if (!r.ok() || dataReady > 1 || format->codecType() != layout.pixelFormat ||
        format->dimensions() != media::CMVideoDimensions{layout.width, layout.height}) {
        r.fail();
        return nullptr;
    }
    ReleaseFunction release = release_;
    auto buffer = std::make_shared<media::CVPixelBuffer>(
        it->second.region, it->second.layout, [release, id] { release(id); });
    return std::make_shared<const media::CMSampleBuffer>(std::move(buffer), format, timing,
                                                         dataReady == 1);
}

}  // namespace platform::cmio::wire
