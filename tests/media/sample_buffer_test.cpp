/*
 * Checks the format-description and sample-buffer wrappers: which arguments they refuse, that a
 * sample holds the same image and format it was given, and how a retimed copy shares that image.
 * Samples are built from a CVPixelBuffer over a fresh memfd region and a format description, and
 * the image's size must match the format's. The copy test draws its image from a pool so that the
 * pool's statistics show when the shared pixels come back.
 */
#include <gtest/gtest.h>

#include "platform/media/pixel_buffer_pool.h"
#include "platform/media/sample_buffer.h"

namespace platform::media {
namespace {

constexpr FourCharCode k420v = kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;

// Gives a 420v buffer of the requested size, with no release action, over its own memfd region.
CVPixelBufferRef makeBuffer(std::int32_t width, std::int32_t height) {
    PixelBufferLayout layout;
    EXPECT_EQ(PixelBufferLayout::make(k420v, width, height, &layout), kNoErr);
    MemfdRegionRef region;
    EXPECT_EQ(MemfdRegion::create("orvik-test-sample", layout.dataSize, &region), kNoErr);
    return std::make_shared<CVPixelBuffer>(region, layout, nullptr);
}

CMVideoFormatDescriptionRef makeFormat(std::int32_t width, std::int32_t height) {
    CMVideoFormatDescriptionRef format;
    EXPECT_EQ(CMVideoFormatDescriptionCreate(k420v, width, height, nullptr, &format), kNoErr);
    return format;
}

// Does nothing; it exists only to pass a non-null callback, which creation refuses.
void dataReadyCallback(CMSampleBufferRef, void*) {}

TEST(CMVideoFormatDescription, OnlyPositiveBiPlanarVideoRange) {
    CMVideoFormatDescriptionRef format = makeFormat(1920, 1080);
    ASSERT_NE(format, nullptr);
    EXPECT_EQ(format->codecType(), k420v);
    EXPECT_EQ(format->dimensions(), (CMVideoDimensions{1920, 1080}));

    const int extensions = 0;
    struct Case {
        FourCharCode codec;
        std::int32_t width;
        std::int32_t height;
        const void* extensions;
    };
    // Refused: another codec, a zero or negative dimension, and any non-null extensions.
    for (const Case& c : {Case{fourCC("BGRA"), 1920, 1080, nullptr}, Case{k420v, 0, 1080, nullptr},
                          Case{k420v, 1920, -1, nullptr}, Case{k420v, 1920, 1080, &extensions}}) {
        CMVideoFormatDescriptionRef refused;
        EXPECT_EQ(
            CMVideoFormatDescriptionCreate(c.codec, c.width, c.height, c.extensions, &refused),
            status::kInvalidArgument);
        // The out ref starts null and stays null after each refusal.
        EXPECT_EQ(refused, nullptr);
    }
    EXPECT_EQ(CMVideoFormatDescriptionCreate(k420v, 2, 2, nullptr, nullptr),
              status::kInvalidArgument);
}

TEST(CMSampleBuffer, WrapsAnImageBufferThatMatchesItsFormat) {
    CVPixelBufferRef image = makeBuffer(1280, 720);
    CMVideoFormatDescriptionRef format = makeFormat(1280, 720);
    // Fields are in the order duration, presentation time, decode time, as the getters below
    // confirm.
    const CMSampleTimingInfo timing{CMTimeMake(1, 30), CMTimeMake(900, 30), CMTimeMake(899, 30)};

    CMSampleBufferRef sample;
    ASSERT_EQ(
        CMSampleBufferCreateForImageBuffer(image, true, nullptr, nullptr, format, &timing, &sample),
        kNoErr);
    EXPECT_EQ(CMSampleBufferGetImageBuffer(sample), image);
    EXPECT_EQ(CMSampleBufferGetFormatDescription(sample), format);
    EXPECT_EQ(CMSampleBufferGetDuration(sample), CMTimeMake(1, 30));
    EXPECT_EQ(CMSampleBufferGetPresentationTimeStamp(sample), CMTimeMake(900, 30));
    EXPECT_EQ(CMSampleBufferGetDecodeTimeStamp(sample), CMTimeMake(899, 30));
    // Created with true for data ready, so the sample reports itself ready at once.
    EXPECT_TRUE(sample->dataReady());

    int refcon = 0;
    CMVideoFormatDescriptionRef wrongSize = makeFormat(1920, 1080);
    CMSampleBufferRef none;
    struct Case {
        const char* what;
        CVImageBufferRef image;
        CMSampleBufferMakeDataReadyCallback callback;
        void* refcon;
        CMVideoFormatDescriptionRef format;
        const CMSampleTimingInfo* timing;
        CMSampleBufferRef* out;
    };
    // Every case differs from the accepted call in one argument, and none of them sets the out
    // ref.
    const Case cases[] = {
        {"no image", nullptr, nullptr, nullptr, format, &timing, &none},
        {"no format", image, nullptr, nullptr, nullptr, &timing, &none},
        {"no timing", image, nullptr, nullptr, format, nullptr, &none},
        {"no out", image, nullptr, nullptr, format, &timing, nullptr},
        {"format of another size", image, nullptr, nullptr, wrongSize, &timing, &none},
        {"data-ready callback", image, dataReadyCallback, nullptr, format, &timing, &none},
        {"data-ready refcon", image, nullptr, &refcon, format, &timing, &none},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CMSampleBufferCreateForImageBuffer(c.image, true, c.callback, c.refcon, c.format,
                                                     c.timing, c.out),
                  status::kInvalidArgument)
            << c.what;
        EXPECT_EQ(none, nullptr) << c.what;
    }

    // Getters on a null sample give null refs and invalid times instead of failing.
    const CMSampleBufferRef noSample;
    EXPECT_EQ(CMSampleBufferGetImageBuffer(noSample), nullptr);
    EXPECT_EQ(CMSampleBufferGetFormatDescription(noSample), nullptr);
    EXPECT_FALSE(CMTimeIsValid(CMSampleBufferGetPresentationTimeStamp(noSample)));
    EXPECT_FALSE(CMTimeIsValid(CMSampleBufferGetDuration(noSample)));
    EXPECT_FALSE(CMTimeIsValid(CMSampleBufferGetDecodeTimeStamp(noSample)));
}

TEST(CMSampleBuffer, CopyWithNewTimingSharesTheImageBuffer) {
    PixelBufferAttributes attributes{1920, 1080, k420v, true};
    CVPixelBufferPoolRef pool;
    ASSERT_EQ(CVPixelBufferPoolCreate(nullptr, &attributes, &pool), kNoErr);
    CVPixelBufferRef image;
    // Taking the image from a pool lets statistics() show when its pixels are returned.
    ASSERT_EQ(pool->createPixelBuffer(&image), kNoErr);
    image->planeAddress(0)[0] = 0x42;
    const CMSampleTimingInfo timing{CMTimeMake(1, 30), CMTimeMake(10, 30), kCMTimeInvalid};
    CMSampleBufferRef original;
    ASSERT_EQ(CMSampleBufferCreateForImageBuffer(image, true, nullptr, nullptr,
                                                 makeFormat(1920, 1080), &timing, &original),
              kNoErr);
    // Drops the test's own reference, so the sample is the only holder of the image.
    image.reset();

    // Five seconds on a nanosecond timescale, a value wider than 32 bits, comes back equal to what
    // was given.
    const CMSampleTimingInfo retimed{CMTimeMake(1, 30), CMTimeMake(5'000'000'000, 1'000'000'000),
                                     kCMTimeInvalid};
    CMSampleBufferRef copy;
    ASSERT_EQ(CMSampleBufferCreateCopyWithNewTiming(original, 1, &retimed, &copy), kNoErr);
    // The copy holds the very same image ref rather than a copy of the pixels, as the 0x42 byte
    // shows.
    EXPECT_EQ(CMSampleBufferGetImageBuffer(copy), CMSampleBufferGetImageBuffer(original));
    EXPECT_EQ(CMSampleBufferGetImageBuffer(copy)->planeAddress(0)[0], 0x42);
    EXPECT_EQ(CMSampleBufferGetFormatDescription(copy),
              CMSampleBufferGetFormatDescription(original));
    EXPECT_EQ(CMSampleBufferGetPresentationTimeStamp(copy),
              CMTimeMake(5'000'000'000, 1'000'000'000));
    // Retiming leaves the original's presentation time unchanged.
    EXPECT_EQ(CMSampleBufferGetPresentationTimeStamp(original), CMTimeMake(10, 30));
    // Only one buffer was ever allocated from the pool.
    EXPECT_EQ(pool->statistics().allocated, 1u);

    // The pixels go back to the pool only when the copy is gone too.
    original.reset();
    EXPECT_EQ(pool->statistics().outstanding, 1u);
    copy.reset();
    // Once the last sample holding it is gone, the buffer counts as available again rather than
    // outstanding.
    EXPECT_EQ(pool->statistics().outstanding, 0u);
    EXPECT_EQ(pool->statistics().available, 1u);

    CMSampleBufferRef refused;
    const CMSampleTimingInfo two[2] = {timing, retimed};
    // A new 64x64 sample, created not ready, takes the place of original for the refusal checks.
    ASSERT_EQ(CMSampleBufferCreateForImageBuffer(makeBuffer(64, 64), false, nullptr, nullptr,
                                                 makeFormat(64, 64), &timing, &original),
              kNoErr);
    EXPECT_FALSE(original->dataReady());
    // Exactly one timing entry is accepted: zero and two are both refused, as are a null timing
    // array, a null source and a null out.
    EXPECT_EQ(CMSampleBufferCreateCopyWithNewTiming(original, 0, two, &refused),
              status::kInvalidArgument);
    EXPECT_EQ(CMSampleBufferCreateCopyWithNewTiming(original, 2, two, &refused),
              status::kInvalidArgument);
    EXPECT_EQ(CMSampleBufferCreateCopyWithNewTiming(original, 1, nullptr, &refused),
              status::kInvalidArgument);
    EXPECT_EQ(CMSampleBufferCreateCopyWithNewTiming(nullptr, 1, two, &refused),
              status::kInvalidArgument);
    EXPECT_EQ(CMSampleBufferCreateCopyWithNewTiming(original, 1, two, nullptr),
              status::kInvalidArgument);
    EXPECT_EQ(refused, nullptr);
}

}  // namespace
}  // namespace platform::media
