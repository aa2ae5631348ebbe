// Property answers of the provider, the device and both streams.
#include <gtest/gtest.h>

#include "camera-extension/device_source.h"
#include "camera-extension/provider_source.h"
#include "camera-extension/sink_stream.h"
#include "camera-extension/stream_source.h"
#include "platform/dispatch/virtual_clock.h"

namespace cmio = platform::cmio;
namespace media = platform::media;
using platform::foundation::Error;

namespace {

// A key that none of the objects publish. It checks that unknown keys are left out of the answer
// rather than making the request fail.
const std::string kForeign = "SomeoneElsesKey";

// Collects only the keys present in an answer, so tests compare which properties were answered
// without comparing their values.
std::set<std::string> keysOf(const cmio::ExtensionProperties& p) {
    std::set<std::string> keys;
    for (const auto& [k, v] : p.dictionary()) {
        keys.insert(k);
    }
    return keys;
}

// Members are built in declaration order: the virtual clock, then the provider with a null
// argument, then a reference to the device source the provider returns.
class PropertiesTest : public testing::Test {
protected:
    platform::dispatch::VirtualClock clock;
    ProviderSource provider{nullptr};
    DeviceSource& device = *provider.deviceSource();
};

// The provider publishes only the manufacturer. Every request gets a non-null answer holding those
// asked keys it knows, so empty and foreign-only requests give empty answers.
TEST_F(PropertiesTest, ProviderAnswersOnlyTheManufacturer) {
    EXPECT_EQ(provider.availableProperties(),
              cmio::PropertySet{cmio::kCMIOExtensionPropertyProviderManufacturer});
    Error error;
    struct Case {
        cmio::PropertySet asked;
        std::set<std::string> answered;
    };
    const std::vector<Case> cases = {
        {{}, {}},
        {{kForeign}, {}},
        {{cmio::kCMIOExtensionPropertyProviderManufacturer, kForeign},
         {cmio::kCMIOExtensionPropertyProviderManufacturer}},
    };
    for (const auto& c : cases) {
        const auto answer = provider.providerPropertiesForProperties(c.asked, &error);
        ASSERT_TRUE(answer);
        EXPECT_EQ(keysOf(*answer), c.answered);
    }
    // Writing a new manufacturer reports success but changes nothing; the next read still gives
    // the original name.
    auto change = cmio::ExtensionProviderProperties::initWithDictionary({});
    change.setManufacturer("Someone else");
    EXPECT_TRUE(provider.setProviderProperties(change, &error));
    EXPECT_EQ(provider
                  .providerPropertiesForProperties(
                      {cmio::kCMIOExtensionPropertyProviderManufacturer}, &error)
                  ->manufacturer(),
              "Quorvane");
    // The provider lists exactly one device, the same object the fixture's device source
    // publishes.
    EXPECT_EQ(provider.provider()->devices().size(), 1u);
    EXPECT_EQ(provider.provider()->devices()[0], device.device());
}

// The device publishes model and transport type, and it answers only the keys asked for among
// those two.
TEST_F(PropertiesTest, DeviceAnswersModelAndTransportAsAsked) {
    EXPECT_EQ(device.availableProperties(),
              (cmio::PropertySet{cmio::kCMIOExtensionPropertyDeviceTransportType,
                                 cmio::kCMIOExtensionPropertyDeviceModel}));
    Error error;
    EXPECT_TRUE(keysOf(*device.devicePropertiesForProperties({}, &error)).empty());
    EXPECT_TRUE(keysOf(*device.devicePropertiesForProperties({kForeign}, &error)).empty());
    const auto modelOnly =
        device.devicePropertiesForProperties({cmio::kCMIOExtensionPropertyDeviceModel}, &error);
    EXPECT_EQ(keysOf(*modelOnly), std::set<std::string>{cmio::kCMIOExtensionPropertyDeviceModel});
    EXPECT_EQ(modelOnly->model(), "Quorvane Camera Orvik");

    // Writing both model and transport type succeeds, yet both reads return the original values.
    auto change = cmio::ExtensionDeviceProperties::initWithDictionary({});
    change.setModel("Other");
    change.setTransportType(media::fourCC("usb "));
    EXPECT_TRUE(device.setDeviceProperties(change, &error));
    const auto both = device.devicePropertiesForProperties(
        {cmio::kCMIOExtensionPropertyDeviceModel, cmio::kCMIOExtensionPropertyDeviceTransportType},
        &error);
    EXPECT_EQ(both->model(), "Quorvane Camera Orvik");
    EXPECT_EQ(both->transportType(), media::fourCC("virt"));
}

TEST_F(PropertiesTest, StreamsAnswerTheirTables) {
    // Asks for every stream key plus the foreign one, so each stream's answer shows exactly which
    // keys it serves.
    const cmio::PropertySet all = {cmio::kCMIOExtensionPropertyStreamActiveFormatIndex,
                                   cmio::kCMIOExtensionPropertyStreamFrameDuration,
                                   cmio::kCMIOExtensionPropertyStreamSinkBufferQueueSize,
                                   cmio::kCMIOExtensionPropertyStreamSinkBuffersRequiredForStartup,
                                   cmio::kCMIOExtensionPropertyStreamSinkBufferUnderrunCount,
                                   cmio::kCMIOExtensionPropertyStreamSinkEndOfData,
                                   kForeign};
    Error error;

    // The source stream serves only active format index (0) and frame duration (1/30 s).
    EXPECT_EQ(device.sourceStream().availableProperties().size(), 2u);
    const auto source = device.sourceStream().streamPropertiesForProperties(all, &error);
    EXPECT_EQ(keysOf(*source),
              (std::set<std::string>{cmio::kCMIOExtensionPropertyStreamActiveFormatIndex,
                                     cmio::kCMIOExtensionPropertyStreamFrameDuration}));
    EXPECT_EQ(source->activeFormatIndex(), 0);
    EXPECT_EQ(source->frameDuration(), media::CMTimeMake(1, 30));

    // The sink stream lists six keys but answers four. Underrun count and end-of-data are absent
    // from its answer. A request for end-of-data together with frame duration therefore gets only
    // the duration back.
    EXPECT_EQ(device.sinkStream().availableProperties().size(), 6u);
    const auto sink = device.sinkStream().streamPropertiesForProperties(all, &error);
    EXPECT_EQ(keysOf(*sink), (std::set<std::string>{
                                 cmio::kCMIOExtensionPropertyStreamActiveFormatIndex,
                                 cmio::kCMIOExtensionPropertyStreamFrameDuration,
                                 cmio::kCMIOExtensionPropertyStreamSinkBufferQueueSize,
                                 cmio::kCMIOExtensionPropertyStreamSinkBuffersRequiredForStartup}));
    EXPECT_EQ(sink->sinkBufferQueueSize(), 1);
    EXPECT_EQ(sink->sinkBuffersRequiredForStartup(), 1);
    EXPECT_FALSE(sink->sinkBufferUnderrunCount().has_value());
    EXPECT_FALSE(sink->sinkEndOfData().has_value());

    const auto partial = device.sinkStream().streamPropertiesForProperties(
        {cmio::kCMIOExtensionPropertyStreamSinkEndOfData,
         cmio::kCMIOExtensionPropertyStreamFrameDuration},
        &error);
    EXPECT_EQ(keysOf(*partial),
              std::set<std::string>{cmio::kCMIOExtensionPropertyStreamFrameDuration});

    // Writes to either stream report success and leave the values unchanged: sink queue size stays
    // 1 and source format index stays 0.
    auto change = cmio::ExtensionStreamProperties::initWithDictionary({});
    change.setActiveFormatIndex(3);
    change.setSinkBufferQueueSize(9);
    EXPECT_TRUE(device.sinkStream().setStreamProperties(change, &error));
    EXPECT_TRUE(device.sourceStream().setStreamProperties(change, &error));
    EXPECT_EQ(device.sinkStream().streamPropertiesForProperties(all, &error)->sinkBufferQueueSize(),
              1);
    EXPECT_EQ(device.sourceStream().streamPropertiesForProperties(all, &error)->activeFormatIndex(),
              0);
}

}  // namespace
