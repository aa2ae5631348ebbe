/*
 * Builds one device of the test provider: creates the extension device with this object as its
 * source, then makes one TestStreamSource per described stream, adds each stream to the device in
 * order and keeps the sources alive in streams_. As a device source it answers only model and
 * transport type, and it accepts every property write without changing anything.
 */
#include "tests/support/test_provider/test_device_source.h"

#include <cstdio>
#include <cstdlib>

#include "platform/media/format_description.h"

namespace cmio = platform::cmio;

TestDeviceSource::TestDeviceSource(const DeviceDescription& description,
                                   const platform::foundation::Uuid& deviceID,
                                   TestStreamSource::Behaviour behaviour) {
    device_ =
        std::make_shared<cmio::ExtensionDevice>(description.name, deviceID, description.uid, this);
    const std::string uid = device_->uniqueIdentifier();
    for (std::size_t i = 0; i < description.streams.size(); ++i) {
        platform::foundation::Uuid::Bytes bytes = deviceID.bytes();
        // Each stream id copies the device id and adds 1+i to its last byte, wrapping modulo 256:
        // with last byte 0xFE, stream 0 gets 0xFF and stream 1 gets 0x00.
        bytes[15] = static_cast<std::uint8_t>(bytes[15] + 1 + i);
        const DeviceDescription::Stream& stream = description.streams[i];
        auto source =
            std::make_unique<TestStreamSource>(stream.name, platform::foundation::Uuid(bytes),
                                               stream.direction, uid, description.name, behaviour);
        platform::foundation::Error error;
        // A stream the device rejects ends the whole provider with exit status 2 after printing
        // the reason, instead of running with part of its streams.
        if (!device_->addStream(source->stream(), &error)) {
            std::fprintf(stderr, "orvik-test-provider: %s\n", error.localizedDescription.c_str());
            std::exit(2);
        }
        streams_.push_back(std::move(source));
    }
}

cmio::PropertySet TestDeviceSource::availableProperties() {
    return {cmio::kCMIOExtensionPropertyDeviceModel,
            cmio::kCMIOExtensionPropertyDeviceTransportType};
}

std::optional<cmio::ExtensionDeviceProperties> TestDeviceSource::devicePropertiesForProperties(
    const cmio::PropertySet& properties, platform::foundation::Error*) {
    cmio::ExtensionDeviceProperties answer;
    // Only requested properties are filled, so an empty request gives empty properties and never
    // an error.
    if (properties.count(cmio::kCMIOExtensionPropertyDeviceModel) != 0) {
        answer.setModel("Orvik Test Device");
    }
    if (properties.count(cmio::kCMIOExtensionPropertyDeviceTransportType) != 0) {
        answer.setTransportType(platform::media::fourCC("virt"));
    }
    return answer;
}

// Writes are ignored but reported as done.
bool TestDeviceSource::setDeviceProperties(const cmio::ExtensionDeviceProperties&,
                                           platform::foundation::Error*) {
    return true;
}
