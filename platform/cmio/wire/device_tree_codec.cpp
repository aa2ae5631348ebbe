/*
 * Writes and reads the device tree in one fixed field order. It writes the device count, then for
 * each device its index, name, unique id and stream count. For each stream it writes index, name,
 * direction, queue capacity and format count, and for each format the description and the minimum
 * and maximum frame durations. The writer trusts the tree. The reader bounds counts through
 * MessageReader::count, checks direction and capacity per stream, and requires the body to be
 * consumed exactly.
 */
#include "platform/cmio/wire/device_tree_codec.h"

#include "platform/cmio/wire/sample_codec.h"

namespace platform::cmio::wire {

namespace {

// A sink stream needs 1 to kMaxSinkQueueCapacity, so 0 is refused; a source stream must carry
// exactly 0.
bool capacityFits(StreamDirection direction, std::uint32_t capacity) {
    return direction == StreamDirection::sink ? capacity >= 1 && capacity <= kMaxSinkQueueCapacity
                                              : capacity == 0;
}

}  // namespace

void writeDeviceTree(MessageWriter& w, const DeviceTree& tree) {
    // Counts are written without a limit here, but the reader refuses any count above
    // kMaxListLength, so a bigger tree would not read back.
    w.u32(static_cast<std::uint32_t>(tree.devices.size()));
    for (const DeviceTree::Device& device : tree.devices) {
        w.u32(device.wireIndex).string(device.name).string(device.uniqueIdentifier);
        w.u32(static_cast<std::uint32_t>(device.streams.size()));
        for (const DeviceTree::Stream& stream : device.streams) {
            w.u32(stream.wireIndex).string(stream.name);
            w.u32(static_cast<std::uint32_t>(stream.direction)).u32(stream.sinkQueueCapacity);
            w.u32(static_cast<std::uint32_t>(stream.formats.size()));
            for (const DeviceTree::Format& format : stream.formats) {
                writeFormat(w, *format.description);
                writeTime(w, format.minFrameDuration);
                writeTime(w, format.maxFrameDuration);
            }
        }
    }
}

std::optional<DeviceTree> readDeviceTree(MessageReader& r) {
    DeviceTree tree;
    // Every loop ends as soon as the reader fails: a hostile count costs
    // no more than the bytes that follow it.
    const std::uint32_t deviceCount = r.count();
    for (std::uint32_t d = 0; d < deviceCount && r.ok(); ++d) {
        DeviceTree::Device device;
        device.wireIndex = r.u32();
        device.name = r.string();
        device.uniqueIdentifier = r.string();
        const std::uint32_t streamCount = r.count();
        for (std::uint32_t s = 0; s < streamCount && r.ok(); ++s) {
            DeviceTree::Stream stream;
            stream.wireIndex = r.u32();
            stream.name = r.string();
            const std::optional<StreamDirection> direction = streamDirectionFromWire(r.u32());
            stream.sinkQueueCapacity = r.u32();
            // Checked only while the reader is ok, since after a failure every value read is zero.
            if (r.ok() && (!direction || !capacityFits(*direction, stream.sinkQueueCapacity))) {
                r.fail();
            }
            // An invalid direction still leaves the struct filled in; the reader has already
            // failed, so the whole result becomes nullopt.
            stream.direction = direction.value_or(StreamDirection::source);
            const std::uint32_t formatCount = r.count();
            for (std::uint32_t f = 0; f < formatCount && r.ok(); ++f) {
                DeviceTree::Format format;
                format.description = readFormat(r);
                format.minFrameDuration = readTime(r);
                format.maxFrameDuration = readTime(r);
                // A format is kept only while the reader is ok, so one cut short never enters the
                // list.
                if (r.ok()) {
                    stream.formats.push_back(std::move(format));
                }
            }
            device.streams.push_back(std::move(stream));
        }
        tree.devices.push_back(std::move(device));
    }
    // atEnd() is false after any failure and also with bytes left over, so either discards the
    // partial tree built above.
    if (!r.atEnd()) {
        return std::nullopt;
    }
    return tree;
}

}  // namespace platform::cmio::wire
