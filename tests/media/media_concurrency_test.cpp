/*
 * Stress tests for the pixel-buffer pool and the simple queue under several threads. The first
 * test pairs one producer with one consumer through a queue of capacity 3 and a pool capped at 4
 * buffers. Both sides sleep on a generation counter that the queue's altered handler increments.
 * The second test has six threads competing under a pool threshold of 3. Both tests end by
 * checking the pool statistics show every buffer back in the pool.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/media/pixel_buffer_pool.h"
#include "platform/media/simple_queue.h"

namespace platform::media {
namespace {

constexpr FourCharCode k420v = kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;

// A feeder thread fills frames from a small pool and queues them; an IO
// thread, woken by the altered handler, drains them and drops its references,
// which sends the memory back to the pool from that thread.
TEST(MediaConcurrency, ProducerAndConsumerShareQueueAndPool) {
    constexpr std::int64_t kFrames = 5000;
    constexpr std::size_t kPoolLimit = 4;
    // The fields are width 64, height 32, the format, and the ioSurfaceProperties flag.
    PixelBufferAttributes attributes{64, 32, k420v, true};
    PixelBufferPoolAttributes poolAttributes{kPoolLimit};
    CVPixelBufferPoolRef pool;
    ASSERT_EQ(CVPixelBufferPoolCreate(&poolAttributes, &attributes, &pool), kNoErr);
    CMVideoFormatDescriptionRef format;
    ASSERT_EQ(CMVideoFormatDescriptionCreate(k420v, 64, 32, nullptr, &format), kNoErr);
    CMSimpleQueueRef queue;
    // With the queue's capacity of 3 below the pool limit of 4, the producer can have to wait on a
    // full queue as well as on an exhausted pool.
    ASSERT_EQ(CMSimpleQueueCreate(3, &queue), kNoErr);

    std::mutex mutex;
    std::condition_variable changed;
    // Changes only under mutex. Each waiter reads it before its attempt and waits for it to
    // differ, so a change that lands between a failed attempt and the wait is not missed.
    std::uint64_t generation = 0;
    // Runs on whichever thread changed the queue. It wakes both the producer and the consumer,
    // since either may be waiting.
    queue->setAlteredHandler([&] {
        std::lock_guard lock(mutex);
        ++generation;
        changed.notify_all();
    });
    auto waitForChange = [&](std::uint64_t seen) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return generation != seen; });
    };
    auto currentGeneration = [&] {
        std::lock_guard lock(mutex);
        return generation;
    };

    // Counts how often the producer found the pool exhausted.
    std::atomic<std::int64_t> exhausted{0};
    std::thread producer([&] {
        for (std::int64_t frame = 0; frame < kFrames;) {
            // The pool has no notification of its own. The producer therefore waits for the next
            // queue change, which follows the consumer dequeuing a sample and later releasing it.
            const std::uint64_t seen = currentGeneration();
            CVPixelBufferRef image;
            const OSStatus result = pool->createPixelBuffer(&image);
            if (result == status::kPoolExhausted) {
                ++exhausted;
                waitForChange(seen);
                continue;
            }
            ASSERT_EQ(result, kNoErr);
            // Stamps the first luma byte with the frame number mod 256, so the consumer can check
            // that each sample carries the memory filled for it.
            image->planeAddress(0)[0] = static_cast<std::uint8_t>(frame);
            // Duration 1/30, presentation time frame/30 and no decode time. Because the timescale
            // is 30, the consumer reads the frame index straight from the presentation value.
            const CMSampleTimingInfo timing{CMTimeMake(1, 30), CMTimeMake(frame, 30),
                                            kCMTimeInvalid};
            CMSampleBufferRef sample;
            ASSERT_EQ(CMSampleBufferCreateForImageBuffer(image, true, nullptr, nullptr, format,
                                                         &timing, &sample),
                      kNoErr);
            // Drops the producer's reference, so the sample becomes the buffer's only holder and
            // the buffer returns to the pool when the consumer lets the sample go.
            image.reset();
            // Retries until the queue has room. frame advances only after a successful enqueue, so
            // no frame is skipped.
            for (;;) {
                const std::uint64_t before = currentGeneration();
                if (queue->enqueue(sample) == kNoErr) {
                    break;
                }
                waitForChange(before);
            }
            ++frame;
        }
    });

    // Only the consumer touches this vector until it is joined, so it needs no lock.
    std::vector<std::int64_t> received;
    received.reserve(kFrames);
    std::thread consumer([&] {
        while (static_cast<std::int64_t>(received.size()) < kFrames) {
            const std::uint64_t seen = currentGeneration();
            CMSampleBufferRef sample = queue->dequeue();
            if (sample == nullptr) {
                waitForChange(seen);
                continue;
            }
            const std::int64_t frame = CMSampleBufferGetPresentationTimeStamp(sample).value;
            EXPECT_EQ(CMSampleBufferGetImageBuffer(sample)->planeAddress(0)[0],
                      static_cast<std::uint8_t>(frame));
            received.push_back(frame);
        }
    });
    producer.join();
    consumer.join();

    ASSERT_EQ(static_cast<std::int64_t>(received.size()), kFrames);
    for (std::int64_t i = 0; i < kFrames; ++i) {
        // An exact sequence 0, 1, 2, … shows the queue kept FIFO order and dropped or repeated
        // nothing.
        ASSERT_EQ(received[static_cast<std::size_t>(i)], i);
    }
    const CVPixelBufferPool::Statistics stats = pool->statistics();
    EXPECT_LE(stats.allocated, kPoolLimit);
    EXPECT_EQ(stats.outstanding, 0u);
    // available == allocated means every buffer came back to the pool once the queue and both
    // threads released their samples.
    EXPECT_EQ(stats.available, stats.allocated);
    EXPECT_EQ(queue->count(), 0);
}

// Many threads taking and dropping buffers: the count of buffers out never
// passes the threshold and every block ends up back in the pool.
TEST(MediaConcurrency, PoolThresholdHoldsUnderContention) {
    constexpr std::size_t kThreshold = 3;
    PixelBufferAttributes attributes{64, 32, k420v, false};
    PixelBufferPoolAttributes poolAttributes{kThreshold};
    CVPixelBufferPoolRef pool;
    ASSERT_EQ(CVPixelBufferPoolCreate(&poolAttributes, &attributes, &pool), kNoErr);

    // held counts buffers out across all threads, and maxHeld records the highest count seen.
    std::atomic<int> held{0};
    std::atomic<int> maxHeld{0};
    std::atomic<int> successes{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                CVPixelBufferRef buffer;
                const OSStatus result = pool->createPixelBuffer(&buffer);
                // An exhausted pool still uses up the iteration, so fewer than 6 × 500 takes may
                // succeed.
                if (result == status::kPoolExhausted) {
                    std::this_thread::yield();
                    continue;
                }
                ASSERT_EQ(result, kNoErr);
                ++successes;
                // held is raised only after a buffer is obtained and lowered before it is
                // released, so it never exceeds the number really out.
                const int now = ++held;
                int previous = maxHeld.load();
                // On failure, compare_exchange_weak reloads previous, and the loop ends once
                // maxHeld is at least now.
                while (now > previous && !maxHeld.compare_exchange_weak(previous, now)) {
                }
                // Writes into plane 1 so that the chroma memory of every buffer handed out is
                // touched too.
                buffer->planeAddress(1)[0] = static_cast<std::uint8_t>(i);
                --held;
                buffer.reset();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_GT(successes.load(), 0);
    EXPECT_LE(maxHeld.load(), static_cast<int>(kThreshold));
    const CVPixelBufferPool::Statistics stats = pool->statistics();
    EXPECT_LE(stats.allocated, kThreshold);
    EXPECT_EQ(stats.outstanding, 0u);
    EXPECT_EQ(stats.available, stats.allocated);
}

}  // namespace
}  // namespace platform::media
