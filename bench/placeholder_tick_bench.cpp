// One tick of the camera's placeholder timer: read the host clock, wrap the
// grey picture in a sample buffer and hand it to the stream (here to a
// transport that drops it, so the figure is the extension's own work).
#include <benchmark/benchmark.h>

#include <memory>

#include "camera-extension/device_source.h"
#include "camera-extension/stream_source.h"

class DeviceSourceTestAccess {
public:
    static void placeholderTick(DeviceSource& d) { d.placeholderTick(); }
};

namespace {

class DroppingTransport : public platform::cmio::StreamTransport {
public:
    void sendSampleBuffer(const platform::cmio::ExtensionStream&,
                          const platform::media::CMSampleBufferRef& sample, std::uint32_t,
                          std::uint64_t) override {
        benchmark::DoNotOptimize(sample.get());
    }
    void consumeSampleBuffer(const platform::cmio::ExtensionStream&,
                             const platform::cmio::ExtensionClientRef&,
                             platform::cmio::ConsumeCompletion) override {}
    void scheduledOutputChanged(const platform::cmio::ExtensionStream&,
                                const platform::cmio::ExtensionScheduledOutput&) override {}
};

void BM_PlaceholderTick(benchmark::State& state) {
    auto device = std::make_shared<DeviceSource>("Quorvane");
    const auto transport = std::make_shared<DroppingTransport>();
    device->sourceStream().stream()->setTransport(transport);
    // Ticks run on the device's queue; run the loop there so the benchmark
    // measures the tick itself, not a thread hop.
    device->queue()->sync([&] {
        DeviceSourceTestAccess::placeholderTick(*device);  // makes the picture once
        for (auto _ : state) {
            DeviceSourceTestAccess::placeholderTick(*device);
        }
    });
}
BENCHMARK(BM_PlaceholderTick);

}  // namespace

BENCHMARK_MAIN();
