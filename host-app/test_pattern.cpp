/*
 * Paints each frame straight into the luma plane of a pooled two-plane buffer through a grey
 * bitmap context, fills the chroma plane with one neutral value, and wraps the buffer in a sample
 * buffer stamped with the host clock. The constructor makes the pool, format description, date
 * formatter and font once, and every render reuses them. render draws the background, then the
 * moving bar, then two lines of text through draw, in that order, so each later shape paints over
 * the earlier ones.
 */
#include "host-app/test_pattern.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/graphics/attributed_string.h"
#include "platform/graphics/color.h"
#include "platform/graphics/color_space.h"
#include "platform/graphics/line.h"
#include "platform/media/cm_time.h"
#include "platform/media/host_clock.h"
#include "platform/media/pixel_buffer.h"
#include "shared/orvik_config.h"

namespace graphics = platform::graphics;
namespace media = platform::media;

namespace {

// Grey levels run from 0 (black) to 1 (white): a near-black ground under a near-white bar.
constexpr double kBackgroundGray = 0.12;
constexpr double kBarGray = 0.9;
constexpr std::int64_t kBarWidth = 160;
constexpr std::int64_t kBarStep = 24;  // pixels per frame
// 128 is the midpoint of 8-bit Cb and Cr, where neither adds colour, so luma alone sets each
// pixel.
constexpr std::uint8_t kNeutralChroma = 128;

// The bar's left edge for frame n: ((24 n) mod (W + 160)) - 160 with the
// remainder taking the sign of 24 n, so it enters fully hidden at the left
// edge. Reducing n first gives the same remainder without overflowing 24 n
// for any 64-bit n.
std::int64_t barLeftEdge(std::int64_t frame, std::int64_t width) {
    // With a width of 1920 the period is 2080. Frame 0 gives -160, just off the left edge. Frame
    // 100 gives (100 × 24) mod 2080 = 320, so the bar starts at x = 160.
    const std::int64_t period = width + kBarWidth;
    return ((frame % period) * kBarStep) % period - kBarWidth;
}

}  // namespace

TestPattern::TestPattern() : pool_(OrvikConfig::makePixelBufferPool()) {
    const platform::OSStatus status = media::CMVideoFormatDescriptionCreate(
        OrvikConfig::pixelFormat, OrvikConfig::width, OrvikConfig::height, nullptr, &format_);
    // A null description that comes with a success status also ends the process, because every
    // sample buffer render makes needs it.
    if (status != platform::kNoErr || format_ == nullptr) {
        std::abort();
    }
    clock_.setDateFormat("HH:mm:ss.SSS");
    // Where no font at all is installed this stays null and frames carry no
    // text; the picture is still a valid frame.
    font_ = graphics::CTFontCreateWithName("Menlo-Bold", 96, nullptr);
}

media::CMSampleBufferRef TestPattern::render(std::int64_t frame) {
    media::CVPixelBufferRef pixelBuffer;
    // This path has neither locked nor drawn anything yet.
    if (media::CVPixelBufferPoolCreatePixelBuffer(pool_, &pixelBuffer) != platform::kNoErr ||
        pixelBuffer == nullptr) {
        return nullptr;
    }
    // The CPU writes below need the base address locked. On failure, nothing has been touched.
    if (media::CVPixelBufferLockBaseAddress(pixelBuffer, 0) != platform::kNoErr) {
        return nullptr;
    }

    media::CMSampleBufferRef result;
    const std::size_t width = media::CVPixelBufferGetWidthOfPlane(pixelBuffer, 0);
    const std::size_t height = media::CVPixelBufferGetHeightOfPlane(pixelBuffer, 0);
    void* luma = media::CVPixelBufferGetBaseAddressOfPlane(pixelBuffer, 0);
    const std::size_t lumaBytesPerRow = media::CVPixelBufferGetBytesPerRowOfPlane(pixelBuffer, 0);

    graphics::CGContextRef context;
    {
        const graphics::CGColorSpaceRef colorSpace = graphics::CGColorSpaceCreateDeviceGray();
        // The context draws into the luma plane itself, at 8 bits per pixel with the plane's own
        // row stride, so every fill and glyph becomes Y values without a copy.
        context = graphics::CGBitmapContextCreate(luma, width, height, 8, lumaBytesPerRow,
                                                  colorSpace, graphics::kCGImageAlphaNone);
    }
    // When no context can be made, nothing is drawn and no sample buffer is made, but the buffer
    // is still unlocked below.
    if (context != nullptr) {
        const auto w = static_cast<double>(width);
        const auto h = static_cast<double>(height);

        graphics::CGContextSetGrayFillColor(context, kBackgroundGray, 1.0);
        graphics::CGContextFillRect(context, graphics::CGRectMake(0, 0, w, h));

        const std::int64_t x = barLeftEdge(frame, static_cast<std::int64_t>(width));
        graphics::CGContextSetGrayFillColor(context, kBarGray, 1.0);
        graphics::CGContextFillRect(context,
                                    graphics::CGRectMake(static_cast<double>(x), 0, kBarWidth, h));

        // Text origins sit on the baseline, with y counted from the bottom as in a bitmap context.
        // The title is 200 points below the top edge and the time 120 above the bottom.
        draw("QUORVANE  frame " + std::to_string(frame), graphics::CGPointMake(80, h - 200),
             context);
        draw(clock_.stringFromDate(std::chrono::system_clock::now()),
             graphics::CGPointMake(80, 120), context);

        // Neutral chroma over the plane's whole byte range, row padding included.
        void* chroma = media::CVPixelBufferGetBaseAddressOfPlane(pixelBuffer, 1);
        const std::size_t chromaBytes = media::CVPixelBufferGetBytesPerRowOfPlane(pixelBuffer, 1) *
                                        media::CVPixelBufferGetHeightOfPlane(pixelBuffer, 1);
        if (chroma != nullptr) {
            std::memset(chroma, kNeutralChroma, chromaBytes);
        }

        media::CMSampleTimingInfo timing;
        timing.duration = media::CMTimeMake(1, 30);
        // The presentation time is the host clock at render time, not a value derived from the
        // frame number.
        timing.presentationTimeStamp = media::CMClockGetTime(media::CMClockGetHostTimeClock());
        // Frames carry no separate decode order.
        timing.decodeTimeStamp = media::kCMTimeInvalid;
        media::CMSampleBufferRef sampleBuffer;
        const platform::OSStatus status = media::CMSampleBufferCreateForImageBuffer(
            pixelBuffer, true, nullptr, nullptr, format_, &timing, &sampleBuffer);
        // The context is released before the unlock, so nothing is left drawing into the base
        // address once it is unlocked.
        context.reset();
        if (status == platform::kNoErr) {
            result = std::move(sampleBuffer);
        }
    }

    // The buffer is unlocked on every path that locked it, whether or not a sample buffer was
    // made.
    media::CVPixelBufferUnlockBaseAddress(pixelBuffer, 0);
    return result;
}

void TestPattern::draw(const std::string& string, graphics::CGPoint point,
                       const graphics::CGContextRef& context) {
    const graphics::CTStringAttributes attributes{
        .font = font_, .foregroundColor = graphics::CGColorCreateGenericGray(1.0, 1.0)};
    const auto attributed =
        std::make_shared<const graphics::NSAttributedString>(string, attributes);
    const graphics::CTLineRef line = graphics::CTLineCreateWithAttributedString(attributed);
    // CTLineDraw starts at the context's text position, so that position is set for each line.
    graphics::CGContextSetTextPosition(context, point.x, point.y);
    graphics::CTLineDraw(line, context);
}
