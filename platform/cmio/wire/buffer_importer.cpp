/*
 * Turns a frame descriptor read off the wire into a sample buffer backed by a memfd mapping that
 * is registered once per sender buffer id. read() parses the id and a new-or-known flag. For a new
 * buffer, mismatch() checks the layout against the stream's expected format, and only a buffer
 * that fits is mapped, sized to the platform's own layout rather than the peer's claim. Fitting
 * and refused registrations both go into regions_, so later frames naming the id reuse the mapping
 * or are refused again without a protocol error. Protocol errors fail the reader, while format
 * refusals go through refuse().
 */
#include "platform/cmio/wire/buffer_importer.h"

#include <cstdio>

#include "platform/cmio/wire/sample_codec.h"

namespace platform::cmio::wire {

namespace {

// Emits the four bytes most significant first (shift 24, 16, 8, 0) between single quotes. Any byte
// outside 0x20..0x7E shows as '?', so a peer's code cannot put control bytes into a refusal text.
std::string fourCCText(media::FourCharCode code) {
    std::string text = "'";
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = static_cast<char>((code >> shift) & 0xFF);
        text += c >= 0x20 && c < 0x7F ? c : '?';
    }
    return text + "'";
}

// Width, "x", height, a space, then the quoted code: the form used on both sides of every
// comparison in refusal texts.
std::string formatText(media::FourCharCode codec, std::int32_t width, std::int32_t height) {
    return std::to_string(width) + "x" + std::to_string(height) + " " + fourCCText(codec);
}

std::string planesText(const media::PixelBufferLayout& layout) {
    std::string text;
    for (std::size_t i = 0; i < layout.planeCount; ++i) {
        char plane[96];
        // Each plane reads "<height> rows of <bytesPerRow> bytes at <offset>", and planes after
        // the first are joined with ", ". snprintf cuts an entry at 95 characters.
        std::snprintf(plane, sizeof plane, "%s%zu rows of %zu bytes at %zu", i == 0 ? "" : ", ",
                      static_cast<std::size_t>(layout.planes[i].height),
                      layout.planes[i].bytesPerRow, layout.planes[i].offset);
        text += plane;
    }
    return text;
}

// The header fields are compared first, so the loop only indexes planes both layouts have; entries
// past planeCount are never compared.
bool samePlanes(const media::PixelBufferLayout& a, const media::PixelBufferLayout& b) {
    if (a.pixelFormat != b.pixelFormat || a.width != b.width || a.height != b.height ||
        a.planeCount != b.planeCount) {
        return false;
    }
    for (std::size_t i = 0; i < a.planeCount; ++i) {
        if (!(a.planes[i] == b.planes[i])) {
            return false;
        }
    }
    return true;
}

// Why `layout` is not a picture of `expected`; empty when it is.
std::string mismatch(const media::PixelBufferLayout& layout,
                     const media::CMVideoFormatDescriptionRef& expected) {
    // With no expected format every buffer is refused, whatever its layout.
    if (!expected) {
        return "the stream takes no buffers";
    }
    const media::CMVideoDimensions size = expected->dimensions();
    // Runs for every frame: the text is made only when there is something
    // to say, so a frame that fits costs no allocation here.
    const auto wanted = [&] { return formatText(expected->codecType(), size.width, size.height); };
    // Format and size are compared before a canonical layout is built, so the common refusal costs
    // no layout computation.
    if (layout.pixelFormat != expected->codecType() || layout.width != size.width ||
        layout.height != size.height) {
        return "the buffer is " + formatText(layout.pixelFormat, layout.width, layout.height) +
               "; the stream takes " + wanted();
    }
    media::PixelBufferLayout canonical;
    // The canonical layout is what the platform itself makes for this format and size. A peer
    // whose offsets or row strides differ at all is refused, even if its planes would fit.
    if (media::PixelBufferLayout::make(expected->codecType(), size.width, size.height,
                                       &canonical) != kNoErr) {
        return "the stream's format " + wanted() + " has no buffer layout";
    }
    if (!samePlanes(layout, canonical)) {
        return "the buffer's planes (" + planesText(layout) + ") are not those of " + wanted() +
               " (" + planesText(canonical) + ")";
    }
    return {};
}

}  // namespace

// A null refusal only skips the text; the hold goes back through release_ either way.
void BufferImporter::refuse(std::uint64_t bufferID, std::string text, std::string* refusal) {
    // The sender counts this frame as a hold: give it back at once.
    release_(bufferID);
    if (refusal != nullptr) {
        *refusal = std::move(text);
    }
}

media::CMSampleBufferRef BufferImporter::read(MessageReader& r, std::vector<UniqueFD>& fds,
                                              const media::CMVideoFormatDescriptionRef& expected,
                                              std::string* refusal, std::uint64_t* bufferID) {
    // The id is stored before anything is checked, so the caller learns it even when the read
    // fails further on.
    const std::uint64_t id = r.u64();
    if (bufferID != nullptr) {
        *bufferID = id;
    }
    const std::uint8_t isNew = r.u8();
    // isNew is a strict 0 or 1; any other value is a protocol error rather than being read as
    // true.
    if (!r.ok() || isNew > 1) {
        r.fail();
        return nullptr;
    }
    if (isNew == 1) {
        media::PixelBufferLayout layout = readLayout(r);
        // A registration needs exactly one fd, an id not yet registered and room under
        // maxRegistered_. A duplicate id fails the reader instead of being mapped a second time.
        if (!r.ok() || fds.size() != 1 || regions_.count(id) != 0 ||
            regions_.size() >= maxRegistered_) {
            r.fail();
            return nullptr;
        }
        // Taking the fd and clearing the vector leaves the caller holding no fd once the
        // descriptor has consumed it.
        UniqueFD fd = std::move(fds.front());
        fds.clear();
        media::MemfdRegionRef region;
        // A buffer not of the stream's format is still registered, with a null region and no
        // mapping. Its fd closes when fd leaves scope, and each frame naming it is refused below.
        if (mismatch(layout, expected).empty()) {
            // Only what the format's planes need (the platform's own layout
            // of it, to the page); the peer's claim and its memfd may be far
            // larger.
            media::PixelBufferLayout::make(layout.pixelFormat, layout.width, layout.height,
                                           &layout);
            // A memfd that fails the sealed import is a protocol error. A successful one is
            // counted once, since every later frame with this id reuses the region.
            if (media::MemfdRegion::importSealed(std::move(fd), layout.dataSize, &region) !=
                kNoErr) {
                r.fail();
                return nullptr;
            }
            mappingsCreated_ += 1;
        }
        // The layout stored is the canonical one when the buffer fitted, and the peer's own
        // otherwise.
        regions_.emplace(id, Registered{std::move(region), layout});
    } else if (!fds.empty()) {
        r.fail();
        return nullptr;
    }
    // For a known id this lookup is where an id that was never registered fails.
    const auto it = regions_.find(id);
    if (it == regions_.end()) {
        r.fail();
        return nullptr;
    }
    const media::CMVideoFormatDescriptionRef format = readFormat(r);
    const media::CMSampleTimingInfo timing = readTiming(r);
    // dataReady is a strict 0 or 1 like isNew, and becomes the sample's data-ready flag.
    const std::uint8_t dataReady = r.u8();
    if (!r.ok() || dataReady > 1) {
        r.fail();
        return nullptr;
    }
    const media::PixelBufferLayout& layout = it->second.layout;
    // The check runs on every frame because expected may differ from the one used at registration.
    // A buffer registered as refused has no region, so it gets the generic text when it would now
    // fit.
    if (std::string why = mismatch(layout, expected); !why.empty() || !it->second.region) {
        refuse(id, why.empty() ? "the buffer was refused" : std::move(why), refusal);
        return nullptr;
    }
    // The sample's own format must describe the buffer it rides on. A disagreement is a refusal,
    // so the connection stays open.
    if (format->codecType() != layout.pixelFormat ||
        format->dimensions() != media::CMVideoDimensions{layout.width, layout.height}) {
        refuse(id,
               "the sample's format is " +
                   formatText(format->codecType(), format->dimensions().width,
                              format->dimensions().height) +
                   " but its buffer is " +
                   formatText(layout.pixelFormat, layout.width, layout.height),
               refusal);
        return nullptr;
    }
    // The callback captures a copy of release_ and the id, not this, so a pixel buffer outliving
    // the importer can still return its hold.
    ReleaseFunction release = release_;
    auto buffer = std::make_shared<media::CVPixelBuffer>(it->second.region, it->second.layout,
                                                         [release, id] { release(id); });
    return std::make_shared<const media::CMSampleBuffer>(std::move(buffer), format, timing,
                                                         dataReady == 1);
}

}  // namespace platform::cmio::wire
