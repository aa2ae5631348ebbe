#pragma once

#include <memory>

#include "platform/media/cm_time.h"
#include "platform/media/format_description.h"
#include "platform/media/pixel_buffer.h"
#include "platform/media/status.h"

namespace platform::media {

// One video sample: an image buffer, its format description and one timing
// entry. Immutable; a retimed copy shares the image buffer.
class CMSampleBuffer {
public:
    CMSampleBuffer(CVImageBufferRef imageBuffer, CMVideoFormatDescriptionRef formatDescription,
                   const CMSampleTimingInfo& timing, bool dataReady)
        : imageBuffer_(std::move(imageBuffer)),
          formatDescription_(std::move(formatDescription)),
          timing_(timing),
          dataReady_(dataReady) {}

    const CVImageBufferRef& imageBuffer() const { return imageBuffer_; }
    const CMVideoFormatDescriptionRef& formatDescription() const { return formatDescription_; }
    const CMSampleTimingInfo& timing() const { return timing_; }
    bool dataReady() const { return dataReady_; }

private:
    CVImageBufferRef imageBuffer_;
    CMVideoFormatDescriptionRef formatDescription_;
    CMSampleTimingInfo timing_;
    bool dataReady_;
};
using CMSampleBufferRef = std::shared_ptr<const CMSampleBuffer>;

// Make-data-ready callbacks are not supported: pass nullptr for both.
using CMSampleBufferMakeDataReadyCallback = void (*)(CMSampleBufferRef, void*);

// One timing entry exactly (numSampleTimingEntries 1); an image buffer whose
// format does not match the description is refused with kInvalidArgument.
OSStatus CMSampleBufferCreateForImageBuffer(
    const CVImageBufferRef& imageBuffer, bool dataReady,
    CMSampleBufferMakeDataReadyCallback makeDataReadyCallback, void* makeDataReadyRefcon,
    const CMVideoFormatDescriptionRef& formatDescription, const CMSampleTimingInfo* sampleTiming,
    CMSampleBufferRef* sampleBufferOut);

OSStatus CMSampleBufferCreateCopyWithNewTiming(const CMSampleBufferRef& original,
                                               long numSampleTimingEntries,
                                               const CMSampleTimingInfo* sampleTimingArray,
                                               CMSampleBufferRef* sampleBufferOut);

CVImageBufferRef CMSampleBufferGetImageBuffer(const CMSampleBufferRef& sampleBuffer);
CMVideoFormatDescriptionRef CMSampleBufferGetFormatDescription(
    const CMSampleBufferRef& sampleBuffer);
CMTime CMSampleBufferGetPresentationTimeStamp(const CMSampleBufferRef& sampleBuffer);
CMTime CMSampleBufferGetDuration(const CMSampleBufferRef& sampleBuffer);
CMTime CMSampleBufferGetDecodeTimeStamp(const CMSampleBufferRef& sampleBuffer);

}  // namespace platform::media
