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
    void TearDown() override {
        device->stopSource();
        device->stopSink();
        drain();
        transport->takeRequests();
        device.reset();
        platform::log::setCaptureHook(nullptr);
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

    platform::dispatch::VirtualClock clock;
    std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
    std::shared_ptr<DeviceSource> device;
    std::mutex logMutex;
    std::vector<std::string> logLines;
};
