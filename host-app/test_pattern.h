#pragma once

#include <cstdint>
#include <string>

#include "platform/foundation/date_formatter.h"
#include "platform/graphics/bitmap_context.h"
#include "platform/graphics/font.h"
#include "platform/graphics/geometry.h"
#include "platform/media/format_description.h"
#include "platform/media/pixel_buffer_pool.h"
#include "platform/media/sample_buffer.h"

// Renders the frames the host application feeds into the camera's sink
// stream: a dark background, a light bar that moves 24 pixels per frame, a
// title with the frame number and the local time of day, all in grey (the
// chroma plane is neutral). Every frame is a fresh buffer from the pool,
// painted in place and stamped with the host clock; nothing carries over from
// one frame to the next.
//
// Thread rules: not safe for concurrent use. The frame pusher makes it and
// calls it on its own serial queue only.
class TestPattern {
public:
    // Makes the pool, the format description, the clock formatter and the
    // font once. The process ends (std::abort) when the pool or the format
    // description cannot be made: both come from constants.
    TestPattern();
    TestPattern(const TestPattern&) = delete;
    TestPattern& operator=(const TestPattern&) = delete;

    // Frame `frame` in a new sample buffer that the caller owns, or nullptr
    // when the pool has no buffer to give or a step fails. Reports nothing.
    platform::media::CMSampleBufferRef render(std::int64_t frame);

    const platform::media::CVPixelBufferPoolRef& pool() const { return pool_; }
    const platform::media::CMVideoFormatDescriptionRef& format() const { return format_; }
    const platform::graphics::CTFontRef& font() const { return font_; }

private:
    // One line of white text in `font` with its origin at `point`.
    void draw(const std::string& string, platform::graphics::CGPoint point,
              const platform::graphics::CGContextRef& context);

    platform::media::CVPixelBufferPoolRef pool_;
    platform::media::CMVideoFormatDescriptionRef format_;
    platform::foundation::DateFormatter clock_;
    platform::graphics::CTFontRef font_;
};
