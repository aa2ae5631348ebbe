/*
 * Encodes and decodes the media values that travel inside messages: times, sample timing, pixel
 * buffer layouts and video format descriptions. Writers append fields in a fixed order, and
 * readers take them back in that order. The layout and format readers also bound what they accept
 * and fail the reader on anything out of range, returning an empty layout or a null format.
 */
#include "platform/cmio/wire/sample_codec.h"

namespace platform::cmio::wire {

namespace {
// This is the largest width or height a peer may announce, for layouts and formats alike.
constexpr std::int32_t kMaxDimension = 16384;
}

void writeTime(MessageWriter& w, const media::CMTime& t) {
    // The layout is value, timescale, flags, epoch. readTime reads them in the same order and does
    // no checking of its own.
    w.i64(t.value).i32(t.timescale).u32(t.flags).i64(t.epoch);
}

media::CMTime readTime(MessageReader& r) {
    media::CMTime t;
    t.value = r.i64();
    t.timescale = r.i32();
    t.flags = r.u32();
    t.epoch = r.i64();
    return t;
}

void writeTiming(MessageWriter& w, const media::CMSampleTimingInfo& timing) {
    // The three times go in the order duration, presentation, decode, matching readTiming.
    writeTime(w, timing.duration);
    writeTime(w, timing.presentationTimeStamp);
    writeTime(w, timing.decodeTimeStamp);
}

media::CMSampleTimingInfo readTiming(MessageReader& r) {
    media::CMSampleTimingInfo timing;
    timing.duration = readTime(r);
    timing.presentationTimeStamp = readTime(r);
    timing.decodeTimeStamp = readTime(r);
    return timing;
}

void writeLayout(MessageWriter& w, const media::PixelBufferLayout& layout) {
    w.u32(layout.pixelFormat).i32(layout.width).i32(layout.height);
    w.u32(static_cast<std::uint32_t>(layout.planeCount));
    // Only the planes in use are written, and planeCount tells the reader how many follow.
    for (std::size_t i = 0; i < layout.planeCount; ++i) {
        const media::PlaneLayout& p = layout.planes[i];
        w.u64(p.offset).u64(p.bytesPerRow).i32(p.width).i32(p.height);
    }
    w.u64(layout.dataSize);
}

media::PixelBufferLayout readLayout(MessageReader& r) {
    media::PixelBufferLayout layout;
    layout.pixelFormat = r.u32();
    layout.width = r.i32();
    layout.height = r.i32();
    const std::uint32_t planeCount = r.u32();
    // The count is checked before the loop so that it never indexes past planes; a layout with no
    // planes is rejected as well.
    if (planeCount == 0 || planeCount > media::kMaxPlanes) {
        r.fail();
        return {};
    }
    layout.planeCount = planeCount;
    for (std::size_t i = 0; i < planeCount; ++i) {
        media::PlaneLayout& p = layout.planes[i];
        p.offset = r.u64();
        p.bytesPerRow = r.u64();
        p.width = r.i32();
        p.height = r.i32();
    }
    layout.dataSize = r.u64();
    // Dimensions must lie between 1 and 16384, and the layout must pass isConsistent. For example,
    // a width of 0 or 20000 fails the reader and returns an empty layout.
    if (!r.ok() || layout.width <= 0 || layout.height <= 0 || layout.width > kMaxDimension ||
        layout.height > kMaxDimension || !layout.isConsistent()) {
        r.fail();
        return {};
    }
    return layout;
}

void writeFormat(MessageWriter& w, const media::CMVideoFormatDescription& format) {
    w.u32(format.codecType()).i32(format.dimensions().width).i32(format.dimensions().height);
}

media::CMVideoFormatDescriptionRef readFormat(MessageReader& r) {
    const media::FourCharCode codec = r.u32();
    const std::int32_t width = r.i32();
    const std::int32_t height = r.i32();
    media::CMVideoFormatDescriptionRef format;
    // Width and height are bounded only from above here, and the creation call's own result
    // decides the rest; if it fails, the reader fails too.
    if (!r.ok() || width > kMaxDimension || height > kMaxDimension ||
        media::CMVideoFormatDescriptionCreate(codec, width, height, nullptr, &format) != kNoErr) {
        r.fail();
        return nullptr;
    }
    return format;
}

}  // namespace platform::cmio::wire
