#pragma once

#include <memory>
#include <vector>

#include "platform/cmio/extension/extension_device.h"
#include "tests/support/test_provider/device_description.h"
#include "tests/support/test_provider/test_stream_source.h"

// A device of the test provider, built from its description: the name and
// unique identifier clients see (the uid text exactly as given, whatever its
// case), and its streams in the given order.
//
// Thread rules: called by the camera service on its IO thread; immutable
// after construction.
class TestDeviceSource : public platform::cmio::ExtensionDeviceSource {
public:
    // `deviceID` is the identifier the provider keeps devices apart by; it
    // also seeds the streams' identifiers.
    TestDeviceSource(const DeviceDescription& description,
                     const platform::foundation::Uuid& deviceID,
                     TestStreamSource::Behaviour behaviour);

    const platform::cmio::ExtensionDeviceRef& device() const { return device_; }

    platform::cmio::PropertySet availableProperties() override;
    std::optional<platform::cmio::ExtensionDeviceProperties> devicePropertiesForProperties(
        const platform::cmio::PropertySet& properties, platform::foundation::Error* error) override;
    bool setDeviceProperties(const platform::cmio::ExtensionDeviceProperties& properties,
                             platform::foundation::Error* error) override;

private:
    platform::cmio::ExtensionDeviceRef device_;
    std::vector<std::unique_ptr<TestStreamSource>> streams_;
};
