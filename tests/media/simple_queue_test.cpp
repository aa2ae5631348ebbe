/*
 * Checks CMSimpleQueue as a bounded FIFO of sample buffers, and the altered handler that runs
 * after each change. Samples builds one small image and format once and hands out samples that
 * share them, telling them apart only by presentation time, which frameOf reads back. Enqueue,
 * dequeue, count, capacity and reset are driven through both the C-style functions and the queue's
 * own methods.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/media/simple_queue.h"

namespace platform::media {
namespace {

constexpr FourCharCode k420v = kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;

// Samples that differ only in presentation time, sharing one small image.
class Samples {
public:
    Samples() {
        PixelBufferLayout layout;
        EXPECT_EQ(PixelBufferLayout::make(k420v, 16, 16, &layout), kNoErr);
        MemfdRegionRef region;
        EXPECT_EQ(MemfdRegion::create("orvik-test-queue", layout.dataSize, &region), kNoErr);
        image_ = std::make_shared<CVPixelBuffer>(region, layout, nullptr);
        EXPECT_EQ(CMVideoFormatDescriptionCreate(k420v, 16, 16, nullptr, &format_), kNoErr);
    }
    // Frame n gets presentation time n/30, so its time value is n itself.
    CMSampleBufferRef at(std::int64_t frame) const {
        const CMSampleTimingInfo timing{CMTimeMake(1, 30), CMTimeMake(frame, 30), kCMTimeInvalid};
        CMSampleBufferRef sample;
        EXPECT_EQ(CMSampleBufferCreateForImageBuffer(image_, true, nullptr, nullptr, format_,
                                                     &timing, &sample),
                  kNoErr);
        return sample;
    }

private:
    CVPixelBufferRef image_;
    CMVideoFormatDescriptionRef format_;
};

// Returns -1 for a null sample, which no frame number uses.
std::int64_t frameOf(const CMSampleBufferRef& sample) {
    return sample != nullptr ? CMSampleBufferGetPresentationTimeStamp(sample).value : -1;
}

TEST(CMSimpleQueue, BoundedFifo) {
    Samples samples;
    CMSimpleQueueRef queue;
    ASSERT_EQ(CMSimpleQueueCreate(3, &queue), kNoErr);
    EXPECT_EQ(CMSimpleQueueGetCapacity(queue), 3);
    EXPECT_EQ(CMSimpleQueueGetCount(queue), 0);
    // An empty queue hands out null rather than failing.
    EXPECT_EQ(CMSimpleQueueDequeue(queue), nullptr);

    for (std::int64_t frame = 0; frame < 3; ++frame) {
        EXPECT_EQ(CMSimpleQueueEnqueue(queue, samples.at(frame)), kNoErr);
    }
    CMSampleBufferRef extra = samples.at(3);
    // A full queue reports kQueueFull and leaves the sample with the caller.
    EXPECT_EQ(CMSimpleQueueEnqueue(queue, extra), status::kQueueFull);
    EXPECT_NE(extra, nullptr) << "a refused sample stays with the caller";
    EXPECT_EQ(CMSimpleQueueGetCount(queue), 3);

    EXPECT_EQ(frameOf(CMSimpleQueueDequeue(queue)), 0);
    // One dequeue frees a slot, so the refused sample now fits and comes out last, after frames 1
    // and 2.
    EXPECT_EQ(CMSimpleQueueEnqueue(queue, extra), kNoErr);
    EXPECT_EQ(frameOf(CMSimpleQueueDequeue(queue)), 1);
    EXPECT_EQ(frameOf(CMSimpleQueueDequeue(queue)), 2);
    EXPECT_EQ(frameOf(CMSimpleQueueDequeue(queue)), 3);
    EXPECT_EQ(CMSimpleQueueDequeue(queue), nullptr);
    EXPECT_EQ(CMSimpleQueueGetCount(queue), 0);

    EXPECT_EQ(CMSimpleQueueEnqueue(queue, nullptr), status::kInvalidArgument);
    EXPECT_EQ(CMSimpleQueueEnqueue(queue, samples.at(4)), kNoErr);
    EXPECT_EQ(CMSimpleQueueEnqueue(queue, samples.at(5)), kNoErr);
    // reset drops everything queued without handing it out.
    queue->reset();
    EXPECT_EQ(CMSimpleQueueGetCount(queue), 0);
    EXPECT_EQ(CMSimpleQueueDequeue(queue), nullptr);

    CMSimpleQueueRef refused;
    // Capacity must be positive, and refusals leave the out ref null.
    EXPECT_EQ(CMSimpleQueueCreate(0, &refused), status::kInvalidArgument);
    EXPECT_EQ(CMSimpleQueueCreate(-1, &refused), status::kInvalidArgument);
    EXPECT_EQ(CMSimpleQueueCreate(1, nullptr), status::kInvalidArgument);
    EXPECT_EQ(refused, nullptr);
    EXPECT_EQ(CMSimpleQueueEnqueue(nullptr, samples.at(0)), status::kInvalidArgument);
    EXPECT_EQ(CMSimpleQueueDequeue(nullptr), nullptr);
    EXPECT_EQ(CMSimpleQueueGetCount(nullptr), 0);
    EXPECT_EQ(CMSimpleQueueGetCapacity(nullptr), 0);
}

TEST(CMSimpleQueue, AlteredHandlerRunsAfterEachChangeOutsideTheLock) {
    Samples samples;
    CMSimpleQueueRef queue;
    ASSERT_EQ(CMSimpleQueueCreate(2, &queue), kNoErr);
    // The handler reads the queue, as the platform's IO thread wake-up does; it
    // would deadlock if it ran under the queue's lock.
    std::vector<std::int32_t> countsSeen;
    queue->setAlteredHandler([&] { countsSeen.push_back(queue->count()); });

    EXPECT_EQ(queue->enqueue(samples.at(0)), kNoErr);
    EXPECT_EQ(queue->enqueue(samples.at(1)), kNoErr);
    EXPECT_EQ(queue->enqueue(samples.at(2)), status::kQueueFull);
    EXPECT_NE(queue->dequeue(), nullptr);
    EXPECT_NE(queue->dequeue(), nullptr);
    EXPECT_EQ(queue->dequeue(), nullptr);
    // The handler saw counts 1, 2, 1, 0; the refused enqueue and the dequeue from an empty queue
    // changed nothing and did not call it.
    EXPECT_EQ(countsSeen, (std::vector<std::int32_t>{1, 2, 1, 0}));

    // Clearing the handler stops further calls.
    queue->setAlteredHandler(nullptr);
    EXPECT_EQ(queue->enqueue(samples.at(3)), kNoErr);
    EXPECT_EQ(countsSeen.size(), 4u);
}

}  // namespace
}  // namespace platform::media
