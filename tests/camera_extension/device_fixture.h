#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "camera-extension/device_source.h"
#include "camera-extension/sink_stream.h"
#include "camera-extension/stream_source.h"
#include "platform/dispatch/virtual_clock.h"
#include "platform/log/log.h"
#include "tests/camera_extension/recording_transport.h"

// A camera device on the virtual clock, its streams attached to a recording
// transport, and its log captured.
class DeviceFixture : public testing::Test {
protected:
    void SetUp() override {
        platform::log::setCaptureHook([this](const platform::log::Entry& e) {
            std::lock_guard lock(logMutex);
            logLines.push_back(e.message);
        });
        device = std::make_shared<DeviceSource>("Quorvane");
        device->sourceStream().stream()->setTransport(transport);
        device->sinkStream().stream()->setTransport(transport);
    }
    // Also after a test that failed half way: every client the test started
    // is stopped (a placeholder timer left running would outlive the
    // virtual clock and tick into later tests), and a test that already
    // dropped the device leaves nothing to stop.
    void TearDown() override {
        if (device) {
            for (int i = 0; i < kMaxSourceClients && placeholderTimerRuns(); ++i) {
                device->stopSource();
                drain();
            }
            device->stopSink();
            drain();
            EXPECT_FALSE(anyTimerRuns()) << "the device's timers outlive the test";
            device.reset();
        }
        transport->takeRequests();
        platform::log::setCaptureHook(nullptr);
    }

    // Whether the device's timers exist, asked on its queue.
    bool placeholderTimerRuns() {
        bool runs = false;
        device->queue()->sync([&] { runs = device->hasTimer(); });
        return runs;
    }
    bool anyTimerRuns() {
        bool runs = false;
        device->queue()->sync([&] { runs = device->hasTimer() || device->hasSinkTimer(); });
        return runs;
    }
    // Lets queued start/stop work run, then fires what is due now.
    void drain() {
        device->queue()->sync([] {});
        clock.settle();
        device->queue()->sync([] {});
    }
    // Runs f on the device's queue and returns its result.
    template <typename F>
    auto onQueue(F f) {
        decltype(f()) result{};
        device->queue()->sync([&] { result = f(); });
        return result;
    }
    std::vector<std::string> takeLogs() {
        std::lock_guard lock(logMutex);
        return std::exchange(logLines, {});
    }

    static constexpr int kMaxSourceClients = 64;  // more than any test starts

    platform::dispatch::VirtualClock clock;
    std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
    std::shared_ptr<DeviceSource> device;
    std::mutex logMutex;
    std::vector<std::string> logLines;
};
