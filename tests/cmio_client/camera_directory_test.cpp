// Finding a camera through the client library: two cameras served by an
// in-process camera service in a runtime folder of the test's own.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/cmio/client/camera_directory.h"
#include "platform/cmio/wire/runtime_dir.h"
#include "tests/cmio_service/service_fixture.h"

namespace cmio_client_test {
namespace {

using namespace cmio_service_test;
using platform::cmio::Camera;
using platform::cmio::CameraDirectory;

// Camera A's unique id, and camera B named like it in other case: a query
// for the id must find A, not B.
const std::string kUidA = "AAAA-1111";
// B's name, not its id, is A's id in lower case, so a query for that text must choose between an
// id and a name.
const std::string kUidB = "BBBB-2222";

// The client library starts its IO thread (and opens its fds) on first use
// and keeps it for the process: start it before the first test counts fds.
class ClientLibraryEnvironment : public testing::Environment {
public:
    void SetUp() override {
        // The TempDir is empty, so the first cameras() call starts the library while no camera is
        // there to be found; the folder goes away only when SetUp returns, after the variable is
        // unset.
        const cmio_test::TempDir empty;
        ASSERT_EQ(::setenv("CMIO_RUNTIME_DIR", empty.path().c_str(), 1), 0);
        CameraDirectory::cameras();
        ::unsetenv("CMIO_RUNTIME_DIR");
    }
};

// The registration runs at static initialization; gtest owns the environment, and the pointer only
// holds the call's result.
[[maybe_unused]] testing::Environment* const clientLibraryEnvironment =
    testing::AddGlobalTestEnvironment(new ClientLibraryEnvironment);

// Gives a uuid whose bytes are all zero but the last, which is n, so distinct small numbers give
// distinct uuids: camera A (first 1) uses 1, 2 and 3, and camera B (first 4) uses 4 and 5.
foundation::Uuid uuid(std::uint8_t n) {
    foundation::Uuid::Bytes bytes{};
    bytes[15] = n;
    return foundation::Uuid(bytes);
}

class CameraDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Set first, so that the providers directory and the socket path below are made inside
        // this test's own folder.
        ASSERT_EQ(::setenv("CMIO_RUNTIME_DIR", dir_.path().c_str(), 1), 0);
        ASSERT_EQ(platform::cmio::wire::ensureProvidersDirectory(), platform::kNoErr);
        foundation::Error error;
        // The provider must exist before addCamera, which adds each device to it.
        provider_ = std::make_shared<cmio::ExtensionProvider>(&providerSource_, nullptr);
        addCamera(
            "Quorvane", 1, kUidA,
            {{"A.Video", cmio::StreamDirection::source}, {"A.Sink", cmio::StreamDirection::sink}});
        addCamera("aaaa-1111", 4, kUidB, {{"B.Video", cmio::StreamDirection::source}});
        // Started only after both cameras are added, so the listing in each test sees both of
        // them.
        ASSERT_EQ(cmio::ProviderService::start(
                      provider_, platform::cmio::wire::providerSocketPath("org.test.directory"),
                      &service_),
                  platform::kNoErr);
    }
    void TearDown() override {
        service_->shutdown();
        service_.reset();
        ::unsetenv("CMIO_RUNTIME_DIR");
    }

    // Each stream takes the next number after the device's and is added in the order given, which
    // is the order ReadsTheStreamsInTheCamerasOrder expects back.
    void addCamera(const std::string& name, std::uint8_t firstUuid, const std::string& uid,
                   const std::vector<std::pair<std::string, cmio::StreamDirection>>& streams) {
        foundation::Error error;
        auto device =
            std::make_shared<cmio::ExtensionDevice>(name, uuid(firstUuid), uid, &deviceSource_);
        std::uint8_t n = firstUuid;
        for (const auto& [streamName, direction] : streams) {
            auto stream = std::make_shared<cmio::ExtensionStream>(
                streamName, uuid(++n), direction, cmio::StreamClockType::hostTime, &streamSource_);
            ASSERT_TRUE(device->addStream(stream, &error)) << error.localizedDescription;
        }
        ASSERT_TRUE(provider_->addDevice(device, &error)) << error.localizedDescription;
    }

    // Declared first, so it is destroyed last, after the service and provider that use the folder.
    cmio_test::TempDir dir_;
    // The fakes are handed out as raw pointers, so they are declared before provider_ and outlive
    // it.
    FakeProviderSource providerSource_;
    FakeDeviceSource deviceSource_;
    FakeStreamSource streamSource_;
    cmio::ExtensionProviderRef provider_;
    std::shared_ptr<cmio::ProviderService> service_;
};

TEST_F(CameraDirectoryTest, FindsACameraByItsIdBeforeItsName) {
    const std::vector<Camera> cameras = CameraDirectory::cameras();
    ASSERT_EQ(cameras.size(), 2u);
    struct Case {
        const char* query;
        std::optional<std::string> found;  // unique id of the camera found
    };
    // Ids match in any case and win over names: "aaaa-1111" is B's name yet finds A; names match
    // only in their exact case, so "quorvane" finds nothing, nor does the empty query.
    for (const Case& c :
         {Case{"AAAA-1111", kUidA}, Case{"aaaa-1111", kUidA}, Case{"bbbb-2222", kUidB},
          Case{"Quorvane", kUidA}, Case{"quorvane", std::nullopt}, Case{"", std::nullopt}}) {
        const std::optional<Camera> camera = CameraDirectory::find(cameras, c.query);
        ASSERT_EQ(camera.has_value(), c.found.has_value()) << c.query;
        if (camera) {
            EXPECT_EQ(camera->uniqueID, *c.found) << c.query;
        }
    }
}

TEST_F(CameraDirectoryTest, ReadsTheStreamsInTheCamerasOrder) {
    const std::optional<Camera> a = CameraDirectory::find(CameraDirectory::cameras(), kUidA);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->name, "Quorvane");
    ASSERT_EQ(a->streams.size(), 2u);
    EXPECT_EQ(a->streams[0].name, "A.Video");
    EXPECT_EQ(a->streams[1].direction, 1u);
    ASSERT_NE(a->firstSourceStream(), nullptr);
    EXPECT_EQ(a->firstSourceStream()->name, "A.Video");
    ASSERT_NE(a->firstSinkStream(), nullptr);
    EXPECT_EQ(a->firstSinkStream()->id, a->streams[1].id);
    // streamNamed and firstSinkStream point at the same element of streams, so their pointers
    // compare equal.
    EXPECT_EQ(a->streamNamed("A.Sink"), a->firstSinkStream());
    EXPECT_EQ(a->streamNamed("A.Other"), nullptr);

    const std::optional<Camera> b = CameraDirectory::find(CameraDirectory::cameras(), kUidB);
    ASSERT_TRUE(b);
    // B has a source stream only.
    EXPECT_EQ(b->firstSinkStream(), nullptr);
}

}  // namespace
}  // namespace cmio_client_test
