// How the pusher finds the camera and its sink: providers published by the
// test provider in a process of their own, the lookup done by the pusher
// through the real client library.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/media/status.h"
#include "shared/orvik_config.h"
#include "tests/frame_pusher/pusher_fixture.h"

namespace orvik::test {
namespace {

using Event = FramePusher::Event;

// Each byte goes through unsigned char before tolower, because a negative char value would be
// outside tolower's allowed input.
std::string lowerCase(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

const std::string kUpperUid = std::string(OrvikConfig::deviceIDText);
// The configured device ID in lower case; the lookup must still recognise it, as
// IdentifierInLowerCase shows.
const std::string kLowerUid = lowerCase(OrvikConfig::deviceIDText);
const std::string kOtherUid = "0D5E8F21-3C47-4B9A-8E16-7F2A9C4B1D03";
// Comma-separated name:direction pairs, with the source stream first and the sink second. device()
// appends this text after the name.
const std::string kCameraStreams = "streams=Quorvane.Video:source,Quorvane.Sink:sink";

// Builds the value passed after --device, for example "uid=X;name=Y;streams=...". `streams` must
// already begin with "streams=".
std::string device(const std::string& uid, const std::string& name, const std::string& streams) {
    return "uid=" + uid + ";name=" + name + ";" + streams;
}

// One test-provider process.
struct Provider {
    // `id` is appended to "org.quorvane.tests." to form the provider ID, and `flags` are passed
    // after all --device arguments.
    std::string id;
    std::vector<std::string> devices;
    std::vector<std::string> flags;
};

struct LookupCase {
    const char* name;
    // Started in this order; the system lists their devices in this order.
    std::vector<Provider> providers;
    // The first message the pusher reports.
    std::string message;
    // The sink stream that got started, as the provider logs it:
    // "<uid>\t<device name>\t<stream name>"; none when the lookup fails.
    std::optional<std::string> started;
};

// Matches the provider's log line that follows the "start\t" prefix.
std::string started(const std::string& uid, const std::string& deviceName,
                    const std::string& streamName) {
    return uid + "\t" + deviceName + "\t" + streamName;
}

// For example, a count of 3 gives "The camera has 3 streams but none named Quorvane.Sink."
std::string streamCountMessage(int count) {
    return "The camera has " + std::to_string(count) + " streams but none named Quorvane.Sink.";
}

// A device whose UID matches the configured ID in full, in either case, wins over any name match,
// even an earlier one or one in an earlier provider, and even when it has no usable sink. Failing
// that, the first device named exactly "Quorvane" wins. Within the chosen device, a stream named
// exactly Quorvane.Sink is used wherever it sits. With no such stream, only a device with two
// streams falls back to the second one; 0, 1 or 3 streams give the count message.
const std::vector<LookupCase> kLookupCases = {
    {"IdentifierInLowerCase",
     {{"a", {device(kLowerUid, "Orvik Test", kCameraStreams)}, {}}},
     connectedMessage(1),
     started(kLowerUid, "Orvik Test", "Quorvane.Sink")},
    {"IdentifierBeatsEarlierNameInSameProvider",
     {{"a",
       {device(kOtherUid, "Quorvane", kCameraStreams),
        device(kLowerUid, "Identified", kCameraStreams)},
       {}}},
     connectedMessage(1),
     started(kLowerUid, "Identified", "Quorvane.Sink")},
    {"IdentifierBeatsNameInEarlierProvider",
     {{"a", {device(kOtherUid, "Quorvane", kCameraStreams)}, {}},
      {"b", {device(kUpperUid, "Identified", kCameraStreams)}, {}}},
     connectedMessage(1),
     started(kUpperUid, "Identified", "Quorvane.Sink")},
    {"IdentifierWinsEvenWithoutUsableSink",
     {{"a",
       {device(kOtherUid, "Quorvane", kCameraStreams),
        device(kUpperUid, "Identified", "streams=Video:source")},
       {}}},
     streamCountMessage(1),
     std::nullopt},
    {"FirstDeviceNamedQuorvaneWithoutIdentifierMatch",
     {{"a",
       {device(kOtherUid, "Other", kCameraStreams),
        device("11111111-2222-3333-4444-555555555555", "Quorvane", kCameraStreams),
        device("not-a-uuid", "Quorvane", kCameraStreams)},
       {}}},
     connectedMessage(1),
     started("11111111-2222-3333-4444-555555555555", "Quorvane", "Quorvane.Sink")},
    {"NameMatchIsCaseSensitive",
     {{"a", {device(kOtherUid, "quorvane", kCameraStreams)}, {}}},
     kNoCameraMessage,
     std::nullopt},
    {"IdentifierMustMatchWhole",
     {{"a",
       {device(kUpperUid.substr(0, kUpperUid.size() - 1), "Other", kCameraStreams),
        device(kUpperUid + "0", "Other 2", kCameraStreams)},
       {}}},
     kNoCameraMessage,
     std::nullopt},
    {"NoProviderAtAll", {}, kNoCameraMessage, std::nullopt},
    {"ProviderWithoutDevices", {{"a", {}, {}}}, kNoCameraMessage, std::nullopt},
    {"SinkByNameBeforePosition",
     {{"a",
       {device(kUpperUid, "Quorvane", "streams=Quorvane.Sink:sink,Quorvane.Video:source")},
       {}}},
     connectedMessage(1),
     started(kUpperUid, "Quorvane", "Quorvane.Sink")},
    {"SinkByNameAmongThree",
     {{"a", {device(kUpperUid, "Quorvane", "streams=A:source,Quorvane.Sink:sink,B:sink")}, {}}},
     connectedMessage(1),
     started(kUpperUid, "Quorvane", "Quorvane.Sink")},
    {"SecondOfTwoUnnamedStreams",
     {{"a", {device(kUpperUid, "Quorvane", "streams=A:sink,B:sink")}, {}}},
     connectedMessage(1),
     started(kUpperUid, "Quorvane", "B")},
    {"NoStreams",
     {{"a", {device(kUpperUid, "Quorvane", "streams=")}, {}}},
     streamCountMessage(0),
     std::nullopt},
    {"OneUnnamedStream",
     {{"a", {device(kUpperUid, "Quorvane", "streams=A:sink")}, {}}},
     streamCountMessage(1),
     std::nullopt},
    {"ThreeUnnamedStreams",
     {{"a", {device(kUpperUid, "Quorvane", "streams=A:source,B:sink,C:sink")}, {}}},
     streamCountMessage(3),
     std::nullopt},
    {"SinkNameMatchIsExact",
     {{"a",
       {device(kUpperUid, "Quorvane", "streams=A:source,quorvane.sink:sink,Quorvane.Sink2:sink")},
       {}}},
     streamCountMessage(3),
     std::nullopt},
    {"StreamStartRefused",
     {{"a", {device(kUpperUid, "Quorvane", kCameraStreams)}, {"--refuse-start"}}},
     "CMIODeviceStartStream failed: " + std::to_string(platform::status::kRequestFailed),
     std::nullopt},
};

// Makes gtest print a case by its name instead of dumping its bytes.
void PrintTo(const LookupCase& setup, std::ostream* out) {
    *out << setup.name;
}

class FramePusherLookup : public PusherFixture, public testing::WithParamInterface<LookupCase> {};

TEST_P(FramePusherLookup, ConnectsToTheRightSinkOrSaysWhy) {
    const LookupCase& setup = GetParam();
    for (const Provider& provider : setup.providers) {
        // Provider "a" becomes "org.quorvane.tests.a", so each provider in a case gets its own ID.
        std::vector<std::string> arguments{"--provider-id", "org.quorvane.tests." + provider.id};
        for (const std::string& description : provider.devices) {
            arguments.push_back("--device");
            arguments.push_back(description);
        }
        arguments.insert(arguments.end(), provider.flags.begin(), provider.flags.end());
        // Providers start in vector order, and the table relies on that order for the order in
        // which the system lists devices.
        ASSERT_NE(startTestProvider(arguments), nullptr);
    }

    pusher().start();
    // The lookup reports its outcome from one block on the pusher's queue:
    // once its first report is in, the rest follows by the time the queue
    // has settled.
    ASSERT_TRUE(
        recorder_.waitUntil([](const EventRecorder::Events& events) { return !events.empty(); }));
    settlePusher();

    // Ticks are dropped because how many frames are pushed or skipped depends on timing; the
    // messages and the running state are compared exactly.
    const EventRecorder::Events reports = EventRecorder::withoutTicks(recorder_.events());
    if (setup.started) {
        // A successful lookup must report exactly the connected message followed by Running(true).
        EXPECT_EQ(reports, (EventRecorder::Events{FramePusher::Message{setup.message},
                                                  FramePusher::Running{true}}))
            << EventRecorder::describe(reports);
        // The stream start reached the provider before its reply did.
        EXPECT_EQ(providerLines("start\t"), std::vector<std::string>{"start\t" + *setup.started});
    } else {
        EXPECT_EQ(reports, EventRecorder::Events{FramePusher::Message{setup.message}})
            << EventRecorder::describe(reports);
        // A failed lookup must leave no start line in the provider's log. In the refused case the
        // provider logs a "refused\t" line instead, so this prefix still finds nothing.
        EXPECT_TRUE(providerLines("start\t").empty());
    }
}

// Each test is named after its case, so the names must be unique and made only of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Setups, FramePusherLookup, testing::ValuesIn(kLookupCases),
                         [](const testing::TestParamInfo<LookupCase>& param) {
                             return std::string(param.param.name);
                         });

using FramePusherRetry = PusherFixture;

// A failed lookup is not remembered: the next start looks again and finds a
// camera that appeared in the meantime.
TEST_F(FramePusherRetry, StartAfterFailedLookupLooksAgain) {
    // No provider exists yet, so this first lookup fails with kNoCameraMessage. Waiting for that
    // report keeps the first lookup from overlapping the second one below.
    pusher().start();
    ASSERT_TRUE(recorder_.waitUntil([](const auto& events) { return !events.empty(); }));

    ASSERT_NE(startTestProvider({"--provider-id", "org.quorvane.tests.late", "--device",
                                 device(kUpperUid, "Quorvane", kCameraStreams)}),
              nullptr);
    // The same pusher starts again, now with a camera available.
    pusher().start();
    ASSERT_TRUE(recorder_.waitForCount(FramePusher::Running{true}, 1))
        << EventRecorder::describe(recorder_.events());
    settlePusher();
    // Exactly the failed report, then the connected message, then Running(true), in that order.
    EXPECT_EQ(EventRecorder::withoutTicks(recorder_.events()),
              (EventRecorder::Events{FramePusher::Message{kNoCameraMessage},
                                     FramePusher::Message{connectedMessage(1)},
                                     FramePusher::Running{true}}));
}

// A refused start leaves the pusher unconnected: the next start asks the
// camera again instead of reusing the queue it got.
TEST_F(FramePusherRetry, StartAfterRefusedStartAsksAgain) {
    ASSERT_NE(startTestProvider({"--provider-id", "org.quorvane.tests.refusing", "--device",
                                 device(kUpperUid, "Quorvane", kCameraStreams), "--refuse-start"}),
              nullptr);
    // The expected text includes the numeric status that the provider's refusal returns.
    const std::string refused =
        "CMIODeviceStartStream failed: " + std::to_string(platform::status::kRequestFailed);
    pusher().start();
    // The test waits for the first refusal before starting again, so the two lookups do not
    // overlap.
    ASSERT_TRUE(recorder_.waitForCount(FramePusher::Message{refused}, 1));
    pusher().start();
    ASSERT_TRUE(recorder_.waitForCount(FramePusher::Message{refused}, 2))
        << EventRecorder::describe(recorder_.events());
    settlePusher();
    // All events are compared here, ticks included, so any pushed or skipped event would fail the
    // check: a refused start must not begin pushing frames.
    EXPECT_EQ(recorder_.events(), (EventRecorder::Events{FramePusher::Message{refused},
                                                         FramePusher::Message{refused}}));
    // Two refusals in the provider's log show that the second start asked the camera again.
    EXPECT_EQ(providerLines("refused\t").size(), 2u);
}

}  // namespace
}  // namespace orvik::test
