// Writes a small seed corpus for every fuzz target: one valid input per
// message type and descriptor shape, so the fuzzers start past the checks
// that refuse random bytes. Usage: make_fuzz_seeds <corpus root>
// (creates <root>/fuzz_message, <root>/fuzz_importer, <root>/fuzz_properties,
// <root>/fuzz_device_tree).

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/cmio/extension/extension_properties.h"
#include "platform/cmio/wire/device_tree_codec.h"
#include "platform/cmio/wire/message.h"
#include "platform/cmio/wire/property_codec.h"
#include "platform/cmio/wire/sample_codec.h"

namespace {

using namespace platform;
using namespace platform::cmio;
using namespace platform::cmio::wire;
using Bytes = std::vector<std::uint8_t>;

void save(const std::filesystem::path& dir, const std::string& name, std::uint8_t first,
          const Bytes& rest, std::uint8_t second = 0, bool withSecond = false) {
    std::filesystem::create_directories(dir);
    std::ofstream out(dir / name, std::ios::binary);
    out.put(static_cast<char>(first));
    if (withSecond) {
        out.put(static_cast<char>(second));
    }
    out.write(reinterpret_cast<const char*>(rest.data()),
              static_cast<std::streamsize>(rest.size()));
}

media::PixelBufferLayout layout64x48() {
    media::PixelBufferLayout layout;
    media::PixelBufferLayout::make(media::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 64, 48,
                                   &layout);
    return layout;
}

// A frame descriptor as BufferExporter::write lays it out.
void writeDescriptor(MessageWriter& w, std::uint64_t id, bool isNew) {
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
    timing.duration = media::CMTimeMake(1, 30);
    timing.presentationTimeStamp = media::CMTimeMake(123456789, 1000000000);
    writeTiming(w, timing);
    w.u8(1);
}

PropertyDictionary sampleDictionary() {
    return {{kCMIOExtensionPropertyProviderManufacturer, std::string("Quorvane")},
            {kCMIOExtensionPropertyDeviceTransportType, std::int64_t{0x76697274}},
            {kCMIOExtensionPropertyStreamFrameDuration, media::CMTimeMake(1, 30)}};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus root>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path root = argv[1];

    // fuzz_message: fd count byte, then a packet.
    const std::filesystem::path message = root / "fuzz_message";
    auto packet = [&](const std::string& name, MessageWriter& w, std::uint8_t fds = 0) {
        save(message, name, fds, encodePacket(w.message(), fds));
    };
    {
        MessageWriter w(MessageType::hello, 1);
        w.u32(kProtocolVersion).string("seed");
        packet("hello", w);
    }
    {
        MessageWriter w(MessageType::getProviderProperties, 2);
        writeKeys(w, {kCMIOExtensionPropertyProviderManufacturer});
        packet("get_provider_properties", w);
    }
    {
        MessageWriter w(MessageType::getDevices, 3);
        packet("get_devices", w);
    }
    for (auto type : {MessageType::getDeviceProperties, MessageType::getStreamProperties}) {
        MessageWriter w(type, 4);
        w.u32(0);
        writeKeys(w,
                  {kCMIOExtensionPropertyDeviceModel, kCMIOExtensionPropertyStreamFrameDuration});
        packet("get_properties_" + std::to_string(static_cast<unsigned>(type)), w);
    }
    for (auto type : {MessageType::startStream, MessageType::stopStream}) {
        MessageWriter w(type, 5);
        w.u32(1);
        packet("index_" + std::to_string(static_cast<unsigned>(type)), w);
    }
    for (auto type : {MessageType::releaseBuffer, MessageType::forgetBuffer}) {
        MessageWriter w(type);
        w.u64(17);
        packet("buffer_" + std::to_string(static_cast<unsigned>(type)), w);
    }
    {
        MessageWriter w(MessageType::sinkEnqueue);
        w.u32(1);
        writeDescriptor(w, 7, true);
        packet("sink_enqueue_new", w, 1);
        MessageWriter again(MessageType::sinkEnqueue);
        again.u32(1);
        writeDescriptor(again, 7, false);
        packet("sink_enqueue_again", again);
        MessageWriter withdraw(MessageType::sinkWithdraw);
        withdraw.u32(1).u64(7);
        packet("sink_withdraw", withdraw);
        MessageWriter taken(MessageType::sinkConsumed);
        taken.u32(1).u64(7).u64(3);
        packet("sink_consumed", taken);
    }
    {
        MessageWriter w(MessageType::frame);
        w.u32(0).u32(0).u64(123456789).u64(0);
        writeDescriptor(w, 7, true);
        packet("frame_new", w, 1);
        MessageWriter k(MessageType::frame);
        k.u32(0).u32(0).u64(123456789).u64(2);
        writeDescriptor(k, 7, false);
        packet("frame_known", k);
    }
    {
        MessageWriter w(MessageType::reply, 3);
        w.i32(0).u32(1).u32(0).string("Quorvane").string("6F3C2B1A-9D84-4E27-B5C1-0A7E3D9F2C40");
        w.u32(2);
        for (std::uint32_t s = 0; s < 2; ++s) {
            w.u32(s).string(s == 0 ? "Quorvane.Video" : "Quorvane.Sink").u32(s).u32(1);
            w.u32(media::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange).i32(1280).i32(720);
            writeTime(w, media::CMTimeMake(1, 30));
            writeTime(w, media::CMTimeMake(1, 30));
        }
        packet("reply_devices", w);
        MessageWriter d(MessageType::reply, 2);
        d.i32(0);
        writeDictionary(d, sampleDictionary());
        packet("reply_dictionary", d);
        MessageWriter h(MessageType::reply, 1);
        h.i32(0).u64(1);
        packet("reply_hello", h);
    }
    {
        MessageWriter w(MessageType::scheduledOutput);
        w.u32(1).u64(3).u64(123456789);
        packet("scheduled_output", w);
    }

    // fuzz_importer: fd selector, registration byte, descriptors.
    const std::filesystem::path importer = root / "fuzz_importer";
    {
        MessageWriter w(MessageType::frame);
        writeDescriptor(w, 7, true);
        save(importer, "new_buffer", 1, w.message().body, 0, true);
        writeDescriptor(w, 7, false);
        save(importer, "new_then_known", 1, w.message().body, 0, true);
        MessageWriter k(MessageType::frame);
        writeDescriptor(k, 1, false);
        save(importer, "known_buffer", 0, k.message().body, 1, true);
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
        MessageWriter k(MessageType::reply);
        writeKeys(k, {kCMIOExtensionPropertyProviderManufacturer, kCMIOExtensionPropertyDeviceModel,
                      kCMIOExtensionPropertyStreamSinkBufferQueueSize});
        save(properties, "keys", 0, k.message().body);
        MessageWriter d(MessageType::reply);
        writeDictionary(d, sampleDictionary());
        save(properties, "dictionary", 1, d.message().body);
    }

    // fuzz_device_tree: the reply body after its status.
    const std::filesystem::path deviceTree = root / "fuzz_device_tree";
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
        const media::PixelBufferLayout layout = layout64x48();
        media::CMVideoFormatDescriptionRef format;
        media::CMVideoFormatDescriptionCreate(layout.pixelFormat, layout.width, layout.height,
                                              nullptr, &format);
        const DeviceTree::Format thirty{format, media::CMTimeMake(1, 30), media::CMTimeMake(1, 30)};
        const DeviceTree::Format fifteen{format, media::CMTimeMake(1, 15),
                                         media::CMTimeMake(1, 15)};
        DeviceTree camera;
        camera.devices.push_back(
            DeviceTree::Device{0,
                               "Orvik Camera",
                               "4F52564B-0000-0000-0000-000000000001",
                               {DeviceTree::Stream{0, "Orvik Source", 0, 0, {thirty}},
                                DeviceTree::Stream{1, "Orvik Sink", 1, 8, {thirty}}}});
        saveTree("camera", camera);
        DeviceTree two = camera;
        two.devices.push_back(DeviceTree::Device{
            1, "Second", "second", {DeviceTree::Stream{2, "Modes", 0, 0, {thirty, fifteen}}}});
        saveTree("two_devices", two);
        saveTree("empty", DeviceTree{});
    }
    return 0;
}
