/*
 * Runs every frame pusher test against real provider processes, inside a temporary runtime folder
 * that CMIO_RUNTIME_DIR points at for the client library. Each start helper spawns a provider
 * logging into that folder, records it in providers_, then waits until the device list has the
 * expected devices, keeping devicesListed_ as the running total. pusher() builds the FramePusher
 * lazily from the recorder's callback and hooks_, and settlePusher drains its frame queue.
 * TearDown stops and settles the pusher before terminating the providers, prints their logs on
 * failure, deletes the folder and lists devices again.
 */
#include "tests/frame_pusher/pusher_fixture.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "shared/orvik_config.h"
#include "tests/frame_pusher/device_tree.h"

namespace orvik::test {

namespace {

// Bounds both spawning a provider and waiting for its devices to be listed.
constexpr std::chrono::milliseconds kStartTimeout{20000};

// The client library starts its IO thread (and opens its fds) on first use and
// keeps it for the process; start it before the first test counts fds.
class ClientLibraryEnvironment : public testing::Environment {
public:
    void SetUp() override {
        char pattern[] = "/tmp/orvik-pusher-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        ASSERT_EQ(::setenv("CMIO_RUNTIME_DIR", pattern, 1), 0);
        // Listing once starts the library's IO thread before any test runs; the throwaway folder
        // is removed right after.
        listDevices();
        std::error_code ignored;
        std::filesystem::remove_all(pattern, ignored);
    }
};

// Registered during static initialisation, so it runs before the first test; gtest takes ownership
// of the environment.
[[maybe_unused]] testing::Environment* const clientLibraryEnvironment =
    testing::AddGlobalTestEnvironment(new ClientLibraryEnvironment);

// A file that cannot be opened yields empty text instead of an error, which suits printing logs
// while reporting a failure.
std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

void PusherFixture::SetUp() {
    char pattern[] = "/tmp/orvik-pusher-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    runtimeDirectory_ = pattern;
    ASSERT_EQ(::setenv("CMIO_RUNTIME_DIR", runtimeDirectory_.c_str(), 1), 0);
}

// The pusher is stopped and drained while its providers still run, so no tick is left to reach a
// terminated provider.
void PusherFixture::TearDown() {
    if (pusher_) {
        pusher_->stop();
        settlePusher();
        pusher_.reset();
    }
    // Read before the provider loop so logs are printed only when this test already failed.
    const bool failed = HasFailure();
    for (std::size_t i = 0; i < providers_.size(); ++i) {
        providers_[i]->terminate();
        if (failed) {
            // Same path as the start helpers build: the index in providers_ names the log.
            const std::string log = runtimeDirectory_ + "/provider-" + std::to_string(i) + ".log";
            std::cout << "---- " << log << "\n" << fileText(log);
            for (const std::string& line : providers_[i]->lines()) {
                std::cout << "out: " << line << "\n";
            }
        }
    }
    providers_.clear();
    // The client library lets go of a provider (its socket, the buffers it
    // holds) when it lists devices and the provider's socket is gone. A
    // provider killed by SIGTERM may leave its socket file behind, and the
    // library may not have read the end of the connection yet: removing the
    // folder first makes the next listing drop every connection of this test.
    if (!runtimeDirectory_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(runtimeDirectory_, ignored);
    }
    // This listing, made after the folder is gone, is what drops this test's connections.
    listDevices();
}

ProviderProcess* PusherFixture::startTestProvider(const std::vector<std::string>& arguments) {
    const std::string log =
        runtimeDirectory_ + "/provider-" + std::to_string(providers_.size()) + ".log";
    std::string error;
    std::unique_ptr<ProviderProcess> process =
        ProviderProcess::spawnTestProvider(arguments, log, kStartTimeout, &error);
    if (!process) {
        ADD_FAILURE() << error << "\n" << fileText(log);
        return nullptr;
    }
    providers_.push_back(std::move(process));
    // Each provider adds one device per "--device" argument; a first provider with one device
    // gives 0 + 1 = 1.
    const std::size_t expected =
        devicesListed_ +
        static_cast<std::size_t>(std::count(arguments.begin(), arguments.end(), "--device"));
    const auto devices = waitForDevices(
        [expected](const std::vector<DeviceSummary>& list) { return list.size() == expected; },
        kStartTimeout);
    if (!devices) {
        ADD_FAILURE() << "the test provider's devices did not appear; " << listDevices().size()
                      << " devices listed, " << expected << " expected";
        return nullptr;
    }
    devicesListed_ = expected;
    return providers_.back().get();
}

ProviderProcess* PusherFixture::startCameraExtension() {
    const std::string log =
        runtimeDirectory_ + "/provider-" + std::to_string(providers_.size()) + ".log";
    std::string error;
    std::unique_ptr<ProviderProcess> process =
        ProviderProcess::spawn(ProviderProcess::cameraExtensionPath(), {}, log, &error);
    if (!process) {
        ADD_FAILURE() << error;
        return nullptr;
    }
    providers_.push_back(std::move(process));
    const std::string uid = OrvikConfig::deviceID().uuidString();
    const auto devices = waitForDevices(
        [&](const std::vector<DeviceSummary>& list) {
            return std::any_of(list.begin(), list.end(), [&](const DeviceSummary& device) {
                return device.uid == uid && device.name == OrvikConfig::deviceName;
            });
        },
        kStartTimeout);
    if (!devices) {
        ADD_FAILURE() << "the camera extension's camera did not appear\n" << fileText(log);
        return nullptr;
    }
    // The extension's device count is not given by any argument, so the total is taken from the
    // list that contained its camera.
    devicesListed_ = devices->size();
    return providers_.back().get();
}

FramePusher& PusherFixture::pusher() {
    if (!pusher_) {
        // The pusher is built from hooks_ here, so hooks have to be set, as with useHooks, before
        // the first call.
        pusher_ = std::make_shared<FramePusher>(recorder_.callback(), hooks_);
    }
    return *pusher_;
}

void PusherFixture::settlePusher() {
    // Runs an empty block synchronously on the pusher's queue, so earlier ticks and events finish
    // first; pusher() must have been called before.
    pusher_->frames()->sync([] {});
}

// Gathers the lines beginning with prefix from every provider, in start order.
std::vector<std::string> PusherFixture::providerLines(const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& provider : providers_) {
        for (const std::string& line : provider->lines()) {
            if (line.compare(0, prefix.size(), prefix) == 0) {
                found.push_back(line);
            }
        }
    }
    return found;
}

}  // namespace orvik::test
