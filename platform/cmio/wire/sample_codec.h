#pragma once

#include "platform/cmio/wire/message.h"
#include "platform/media/cm_time.h"
#include "platform/media/format_description.h"
#include "platform/media/pixel_buffer.h"

namespace platform::cmio::wire {

// Field encodings shared by the messages that carry frames.
void writeTime(MessageWriter& w, const media::CMTime& t);
media::CMTime readTime(MessageReader& r);

void writeTiming(MessageWriter& w, const media::CMSampleTimingInfo& timing);
media::CMSampleTimingInfo readTiming(MessageReader& r);

void writeLayout(MessageWriter& w, const media::PixelBufferLayout& layout);
// Fails the reader for a layout that is not self-consistent or implausibly large.
media::PixelBufferLayout readLayout(MessageReader& r);

void writeFormat(MessageWriter& w, const media::CMVideoFormatDescription& format);
// nullptr (and the reader failed) for a format the platform cannot describe.
media::CMVideoFormatDescriptionRef readFormat(MessageReader& r);

}  // namespace platform::cmio::wire
