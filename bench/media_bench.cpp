// The per-frame cost of the media layer on the feeder's path: take a 1080p
// '420v' buffer from a pool and wrap it in a sample buffer, then drop it so
// the memory goes back to the pool.
#include <benchmark/benchmark.h>

#include "platform/media/pixel_buffer_pool.h"
#include "platform/media/sample_buffer.h"

namespace {

using namespace platform;
using namespace platform::media;

constexpr FourCharCode k420v = kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;

void BM_PoolBufferToSampleBuffer(benchmark::State& state) {
    PixelBufferAttributes attributes{1920, 1080, k420v, true};
    CVPixelBufferPoolRef pool;
    CMVideoFormatDescriptionRef format;
    if (CVPixelBufferPoolCreate(nullptr, &attributes, &pool) != kNoErr ||
        CMVideoFormatDescriptionCreate(k420v, 1920, 1080, nullptr, &format) != kNoErr) {
        state.SkipWithError("setup failed");
        return;
    }
    std::int64_t frame = 0;
    for (auto _ : state) {
        CVPixelBufferRef image;
        if (pool->createPixelBuffer(&image) != kNoErr) {
            state.SkipWithError("pool failed");
            break;
        }
        const CMSampleTimingInfo timing{CMTimeMake(1, 30), CMTimeMake(frame++, 30), kCMTimeInvalid};
        CMSampleBufferRef sample;
        if (CMSampleBufferCreateForImageBuffer(image, true, nullptr, nullptr, format, &timing,
                                               &sample) != kNoErr) {
            state.SkipWithError("sample buffer failed");
            break;
        }
        benchmark::DoNotOptimize(sample.get());
    }
    state.counters["allocated"] = static_cast<double>(pool->statistics().allocated);
}
BENCHMARK(BM_PoolBufferToSampleBuffer);

// The same when the pool has nothing to recycle: a fresh sealed memfd and
// mapping for each frame. Shows what recycling saves.
void BM_FreshSealedBuffer(benchmark::State& state) {
    PixelBufferLayout layout;
    if (PixelBufferLayout::make(k420v, 1920, 1080, &layout) != kNoErr) {
        state.SkipWithError("layout failed");
        return;
    }
    for (auto _ : state) {
        MemfdRegionRef region;
        if (MemfdRegion::create("orvik-bench", layout.dataSize, &region) != kNoErr) {
            state.SkipWithError("memfd failed");
            break;
        }
        auto buffer = std::make_shared<CVPixelBuffer>(region, layout, nullptr);
        benchmark::DoNotOptimize(buffer.get());
    }
}
BENCHMARK(BM_FreshSealedBuffer);

}  // namespace

BENCHMARK_MAIN();
