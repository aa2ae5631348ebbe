// Writes a small seed corpus for every fuzz target: one valid input per
// message type and descriptor shape, so the fuzzers start past the checks
// that refuse random bytes. Usage: make_fuzz_seeds <corpus root>
// (creates <root>/fuzz_client_messages, <root>/fuzz_provider_messages,
// <root>/fuzz_importer, <root>/fuzz_properties,
// <root>/fuzz_device_tree).

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/cmio/wire/device_tree_codec.h"
#include "platform/cmio/wire/message.h"
#include "platform/cmio/wire/messages.h"
#include "platform/cmio/wire/property_codec.h"
#include "platform/cmio/wire/property_keys.h"
#include "platform/cmio/wire/sample_codec.h"

namespace {

using namespace platform;
using namespace platform::cmio;
using namespace platform::cmio::wire;
using Bytes = std::vector<std::uint8_t>;

// Writes one seed file: `first`, then `second` only when withSecond is set, then `rest`. The
// message seeds pass one leading byte (the fd count); the importer seeds pass two (selector and
// registration byte).
void save(const std::filesystem::path& dir, const std::string& name, std::uint8_t first,
          const Bytes& rest, std::uint8_t second = 0, bool withSecond = false) {
    // Makes the target folder on the first seed written to it; for a folder that already exists it
    // does nothing.
    std::filesystem::create_directories(dir);
    // Binary mode keeps every byte as written; an existing file is truncated, so a rerun rewrites
    // the corpus.
    std::ofstream out(dir / name, std::ios::binary);
    out.put(static_cast<char>(first));
    if (withSecond) {
        out.put(static_cast<char>(second));
    }
    out.write(reinterpret_cast<const char*>(rest.data()),
              static_cast<std::streamsize>(rest.size()));
}

// One fixed 64 x 48 bi-planar 4:2:0 video-range layout, shared by the descriptors and the device
// tree so all seeds agree on one buffer shape.
media::PixelBufferLayout layout64x48() {
    media::PixelBufferLayout layout;
    media::PixelBufferLayout::make(media::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 64, 48,
                                   &layout);
    return layout;
}

// A frame descriptor as BufferExporter::write lays it out.
void writeDescriptor(MessageWriter& w, std::uint64_t id, bool isNew) {
    // Field order: id, the new flag, the layout only when new, the format, the timing, then one
    // trailing byte of 1.
    const media::PixelBufferLayout layout = layout64x48();
    w.u64(id).u8(isNew ? 1 : 0);
    if (isNew) {
        writeLayout(w, layout);
    }
    media::CMVideoFormatDescriptionRef format;
    media::CMVideoFormatDescriptionCreate(layout.pixelFormat, layout.width, layout.height, nullptr,
                                          &format);
    writeFormat(w, *format);
    media::CMSampleTimingInfo timing;
    // Duration 1/30 s; presentation time 123456789 over a timescale of 1000000000, that is
    // 0.123456789 s.
    timing.duration = media::CMTimeMake(1, 30);
    timing.presentationTimeStamp = media::CMTimeMake(123456789, 1000000000);
    writeTiming(w, timing);
    w.u8(1);
}

// One property of each of three value kinds: a string, a 64-bit integer and a CMTime.
PropertyValues sampleValues() {
    return {{kCMIOExtensionPropertyProviderManufacturer, std::string("Quorvane")},
            {kCMIOExtensionPropertyDeviceTransportType, std::int64_t{0x76697274}},
            {kCMIOExtensionPropertyStreamFrameDuration, media::CMTimeMake(1, 30)}};
}

// The camera as it publishes itself: one device, a source and a sink.
DeviceTree sampleTree() {
    const media::PixelBufferLayout layout = layout64x48();
    media::CMVideoFormatDescriptionRef format;
    media::CMVideoFormatDescriptionCreate(layout.pixelFormat, layout.width, layout.height, nullptr,
                                          &format);
    // Minimum and maximum frame duration are both 1/30 s, so this format allows exactly one rate.
    const DeviceTree::Format thirty{format, media::CMTimeMake(1, 30), media::CMTimeMake(1, 30)};
    DeviceTree camera;
    // Device 0 holds stream 0, the source, and stream 1, the sink, the stream the request seeds
    // below address.
    camera.devices.push_back(DeviceTree::Device{
        0,
        "Orvik Camera",
        "4F52564B-0000-0000-0000-000000000001",
        {DeviceTree::Stream{0, "Orvik Source", StreamDirection::source, 0, {thirty}},
         DeviceTree::Stream{1, "Orvik Sink", StreamDirection::sink, 8, {thirty}}}});
    return camera;
}

}  // namespace

// Exits with 2 unless exactly one argument, the corpus root, is given.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus root>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path root = argv[1];

    // fuzz_client_messages and fuzz_provider_messages: fd count byte, then
    // a packet.
    const std::filesystem::path requests = root / "fuzz_client_messages";
    const std::filesystem::path answers = root / "fuzz_provider_messages";
    // A seed is the fd count byte followed by the packet; the same count goes into encodePacket,
    // so the leading byte and the packet agree.
    auto packet = [&](const std::filesystem::path& dir, const std::string& name,
                      const MessageWriter& w, std::uint8_t fds = 0) {
        save(dir, name, fds, encodePacket(w.message(), fds));
    };
    // encode's second argument pairs requests with replies: hello and reply_hello carry 1,
    // get_devices and reply_devices 3, start_stream and reply_done 5.
    packet(requests, "hello", encode(Hello{kProtocolVersion, "seed"}, 1));
    packet(requests, "get_provider_properties",
           encode(GetProviderProperties{{kCMIOExtensionPropertyProviderManufacturer}}, 2));
    packet(requests, "get_devices", encode(GetDevices{}, 3));
    const PropertyKeys keys{kCMIOExtensionPropertyDeviceModel,
                            kCMIOExtensionPropertyStreamFrameDuration};
    packet(requests, "get_device_properties", encode(GetDeviceProperties{0, keys}, 4));
    packet(requests, "get_stream_properties", encode(GetStreamProperties{1, keys}, 4));
    packet(requests, "start_stream", encode(StartStream{1}, 5));
    packet(requests, "stop_stream", encode(StopStream{1}, 5));
    // These messages are encoded without the second argument.
    packet(requests, "release_buffer", encode(ReleaseBuffer{17}));
    packet(requests, "forget_buffer", encode(ForgetBuffer{17}));
    packet(requests, "read_frame_channel", encode(ReadFrameChannel{}));
    {
        // Only the descriptor that carries a layout (isNew) is saved with an fd count of 1; the
        // repeat of buffer 7 without a layout carries none.
        MessageWriter w = encode(SinkEnqueue{1});
        writeDescriptor(w, 7, true);
        packet(requests, "sink_enqueue_new", w, 1);
        MessageWriter again = encode(SinkEnqueue{1});
        writeDescriptor(again, 7, false);
        packet(requests, "sink_enqueue_again", again);
        packet(requests, "sink_withdraw", encode(SinkWithdraw{1, 7}));
    }
    {
        // frame_new and frame_known differ in Frame's last field (0 and 2) and in whether buffer
        // 7's descriptor carries a layout.
        MessageWriter w = encode(Frame{0, 0, 123456789, 0});
        writeDescriptor(w, 7, true);
        packet(answers, "frame_new", w, 1);
        MessageWriter k = encode(Frame{0, 0, 123456789, 2});
        writeDescriptor(k, 7, false);
        packet(answers, "frame_known", k);
    }
    packet(answers, "reply_devices", encode(DevicesAnswer{sampleTree()}, 3));
    packet(answers, "reply_properties", encode(PropertiesAnswer{sampleValues()}, 2));
    packet(answers, "reply_hello", encode(HelloAccepted{1}, 1));
    packet(answers, "reply_done", encode(Done{}, 5));
    packet(answers, "reply_refusal", encode(Refusal{-1, "no such stream"}, 5));
    packet(answers, "scheduled_output", encode(ScheduledOutput{1, 3, 123456789}));
    packet(answers, "sink_consumed", encode(SinkConsumed{1, 7, 3}));
    packet(answers, "release_buffer", encode(ReleaseBuffer{17}));
    packet(answers, "forget_buffer", encode(ForgetBuffer{17}));
    packet(answers, "goodbye", encode(Goodbye{-1, "too many clients"}));

    // fuzz_importer: fd selector, registration byte, descriptors.
    const std::filesystem::path importer = root / "fuzz_importer";
    {
        // One writer serves both seeds: new_buffer holds a single new descriptor, and after the
        // second write new_then_known holds buffer 7 new, then known.
        MessageWriter w(MessageType::frame);
        writeDescriptor(w, 7, true);
        // Selector 1, registration byte 0, then the descriptor body.
        save(importer, "new_buffer", 1, w.message().body, 0, true);
        writeDescriptor(w, 7, false);
        save(importer, "new_then_known", 1, w.message().body, 0, true);
        MessageWriter k(MessageType::frame);
        writeDescriptor(k, 1, false);
        // Selector 0, registration byte 1, and buffer 1 sent as already known, with no layout.
        save(importer, "known_buffer", 0, k.message().body, 1, true);
        // Built by hand: buffer 9, new, a 640 x 480 layout, the format as three raw fields (pixel
        // format, width, height), default timing, and a trailing byte of 0, under selector 2.
        MessageWriter big(MessageType::frame);
        media::PixelBufferLayout layout;
        media::PixelBufferLayout::make(media::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 640,
                                       480, &layout);
        big.u64(9).u8(1);
        writeLayout(big, layout);
        big.u32(layout.pixelFormat).i32(640).i32(480);
        writeTiming(big, media::CMSampleTimingInfo{});
        big.u8(0);
        save(importer, "large_buffer", 2, big.message().body, 0, true);
    }

    // fuzz_properties: selector, then keys or a dictionary.
    const std::filesystem::path properties = root / "fuzz_properties";
    {
        // Selector 0 takes a key list, selector 1 a value dictionary; only one leading byte comes
        // before each body.
        MessageWriter k(MessageType::reply);
        writeKeys(k, {kCMIOExtensionPropertyProviderManufacturer, kCMIOExtensionPropertyDeviceModel,
                      kCMIOExtensionPropertyStreamSinkBufferQueueSize});
        save(properties, "keys", 0, k.message().body);
        MessageWriter d(MessageType::reply);
        writeValues(d, sampleValues());
        save(properties, "dictionary", 1, d.message().body);
    }

    // fuzz_device_tree: the reply body after its status.
    const std::filesystem::path deviceTree = root / "fuzz_device_tree";
    // Writes the reply body bare, with no leading byte and no packet framing; the writer's message
    // type never reaches the file.
    auto saveTree = [&](const std::string& name, const DeviceTree& tree) {
        MessageWriter w(MessageType::reply);
        writeDeviceTree(w, tree);
        std::filesystem::create_directories(deviceTree);
        std::ofstream out(deviceTree / name, std::ios::binary);
        const auto& body = w.message().body;
        out.write(reinterpret_cast<const char*>(body.data()),
                  static_cast<std::streamsize>(body.size()));
    };
    {
        const DeviceTree camera = sampleTree();
        saveTree("camera", camera);
        // A copy of the camera plus device 1, whose one stream, id 2, lists two formats: 1/30 s
        // and 1/15 s. Stream ids stay distinct across devices: 0, 1 and 2.
        DeviceTree two = camera;
        const DeviceTree::Format thirty = two.devices[0].streams[0].formats[0];
        DeviceTree::Format fifteen = thirty;
        fifteen.minFrameDuration = media::CMTimeMake(1, 15);
        fifteen.maxFrameDuration = media::CMTimeMake(1, 15);
        two.devices.push_back(DeviceTree::Device{
            1,
            "Second",
            "second",
            {DeviceTree::Stream{2, "Modes", StreamDirection::source, 0, {thirty, fifteen}}}});
        saveTree("two_devices", two);
        // A tree of zero devices.
        saveTree("empty", DeviceTree{});
    }
    return 0;
}
