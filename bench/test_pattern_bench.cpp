// The cost of one rendered 1080p test-pattern frame, next to the floor for
// touching that much memory: a bare memset of a pool buffer's whole byte
// range (both planes, ~3.1 MB). Both run in the same process, so the printed
// ratio of their medians holds for this machine and moment.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "host-app/test_pattern.h"
#include "platform/media/pixel_buffer.h"
#include "shared/orvik_config.h"

namespace media = platform::media;

namespace {

void BM_RenderFrame(benchmark::State& state) {
    TestPattern pattern;
    std::int64_t frame = 1;
    for (auto _ : state) {
        // Dropped at once: the buffer goes back to the pool for the next frame,
        // as it does when the camera is keeping up.
        media::CMSampleBufferRef sample = pattern.render(frame++);
        if (sample == nullptr) {
            state.SkipWithError("render failed");
            break;
        }
        benchmark::DoNotOptimize(sample);
    }
    state.SetBytesProcessed(state.iterations() *
                            static_cast<std::int64_t>(pattern.pool()->layout().dataSize));
}

void BM_MemsetFrame(benchmark::State& state) {
    const media::CVPixelBufferPoolRef pool = OrvikConfig::makePixelBufferPool();
    media::CVPixelBufferRef buffer;
    if (media::CVPixelBufferPoolCreatePixelBuffer(pool, &buffer) != platform::kNoErr) {
        state.SkipWithError("no buffer");
        return;
    }
    std::uint8_t* data = buffer->region()->data();
    const std::size_t size = buffer->layout().dataSize;
    int value = 0;
    for (auto _ : state) {
        std::memset(data, value++ & 0xFF, size);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}

BENCHMARK(BM_RenderFrame)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_MemsetFrame)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

// Console output as usual, plus the ratio of the two medians at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) != 0 ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                medians_[run.run_name.function_name] = run.GetAdjustedRealTime();
            }
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const auto render = medians_.find("BM_RenderFrame");
        const auto fill = medians_.find("BM_MemsetFrame");
        if (render != medians_.end() && fill != medians_.end() && fill->second > 0) {
            std::printf("render / memset (medians): %.1f us / %.1f us = %.2f\n", render->second,
                        fill->second, render->second / fill->second);
        }
    }

private:
    std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
