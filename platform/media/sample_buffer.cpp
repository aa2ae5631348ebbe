/*
 * Builds and reads immutable CMSampleBuffer values. Creation checks that the image buffer matches
 * its format description; a retimed copy shares the original's image buffer, description and
 * dataReady flag; the getters turn a null sample into nullptr or kCMTimeInvalid.
 */
#include "platform/media/sample_buffer.h"

namespace platform::media {

OSStatus CMSampleBufferCreateForImageBuffer(
    const CVImageBufferRef& imageBuffer, bool dataReady,
    CMSampleBufferMakeDataReadyCallback makeDataReadyCallback, void* makeDataReadyRefcon,
    const CMVideoFormatDescriptionRef& formatDescription, const CMSampleTimingInfo* sampleTiming,
    CMSampleBufferRef* sampleBufferOut) {
    // Make-data-ready callbacks are not supported, so a non-null callback or refcon is refused
    // rather than ignored.
    if (imageBuffer == nullptr || formatDescription == nullptr || sampleTiming == nullptr ||
        sampleBufferOut == nullptr || makeDataReadyCallback != nullptr ||
        makeDataReadyRefcon != nullptr) {
        return status::kInvalidArgument;
    }
    const PixelBufferLayout& layout = imageBuffer->layout();
    // The description must name the buffer's own pixel format and size: a 640x480 buffer paired
    // with a 1280x720 description returns kInvalidArgument.
    if (formatDescription->codecType() != layout.pixelFormat ||
        formatDescription->dimensions() != CMVideoDimensions{layout.width, layout.height}) {
        return status::kInvalidArgument;
    }
    *sampleBufferOut = std::make_shared<const CMSampleBuffer>(imageBuffer, formatDescription,
                                                              *sampleTiming, dataReady);
    return kNoErr;
}

OSStatus CMSampleBufferCreateCopyWithNewTiming(const CMSampleBufferRef& original,
                                               long numSampleTimingEntries,
                                               const CMSampleTimingInfo* sampleTimingArray,
                                               CMSampleBufferRef* sampleBufferOut) {
    // Only exactly one timing entry is accepted, because a sample here holds a single
    // CMSampleTimingInfo.
    if (original == nullptr || numSampleTimingEntries != 1 || sampleTimingArray == nullptr ||
        sampleBufferOut == nullptr) {
        return status::kInvalidArgument;
    }
    // A sample built directly through the constructor may hold no image buffer, and such a sample
    // cannot be retimed.
    if (original->imageBuffer() == nullptr) {
        return status::kNoImageBuffer;  // nothing to carry over
    }
    *sampleBufferOut = std::make_shared<const CMSampleBuffer>(
        original->imageBuffer(), original->formatDescription(), sampleTimingArray[0],
        original->dataReady());
    return kNoErr;
}

CVImageBufferRef CMSampleBufferGetImageBuffer(const CMSampleBufferRef& sampleBuffer) {
    return sampleBuffer != nullptr ? sampleBuffer->imageBuffer() : nullptr;
}

CMVideoFormatDescriptionRef CMSampleBufferGetFormatDescription(
    const CMSampleBufferRef& sampleBuffer) {
    return sampleBuffer != nullptr ? sampleBuffer->formatDescription() : nullptr;
}

CMTime CMSampleBufferGetPresentationTimeStamp(const CMSampleBufferRef& sampleBuffer) {
    // Each timing getter reads one field of the single timing entry. kCMTimeInvalid stands for no
    // sample.
    return sampleBuffer != nullptr ? sampleBuffer->timing().presentationTimeStamp : kCMTimeInvalid;
}

CMTime CMSampleBufferGetDuration(const CMSampleBufferRef& sampleBuffer) {
    return sampleBuffer != nullptr ? sampleBuffer->timing().duration : kCMTimeInvalid;
}

CMTime CMSampleBufferGetDecodeTimeStamp(const CMSampleBufferRef& sampleBuffer) {
    return sampleBuffer != nullptr ? sampleBuffer->timing().decodeTimeStamp : kCMTimeInvalid;
}

}  // namespace platform::media
