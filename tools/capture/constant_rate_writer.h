#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/media/cm_time.h"
#include "platform/media/pixel_buffer.h"
#include "tools/capture/frame_writer.h"

namespace orvik::capture {

// Makes a constant-rate file out of frames that come at whatever rate the
// camera's feeder sends: the output has one frame per period of the stream's
// frame rate, counted from the first frame's presentation time. A frame lands
// in the period nearest its presentation time; a period that no frame reached
// repeats the frame before it, and a frame whose period is filled already is
// dropped. So the file's duration is the time recorded, whatever came in.
//
// Keeps a reference to the last frame written (to repeat it): one of the
// camera's buffers stays held between frames.
//
// Thread rules: one thread at a time.
class ConstantRateWriter {
public:
    // `frameDuration` must be valid and positive. With `frameLimit`, no more
    // than that many frames are written (repeats included).
    ConstantRateWriter(FrameWriter& writer, platform::media::CMTime frameDuration,
                       std::optional<std::uint64_t> frameLimit = std::nullopt);

    // Writes the frame presented at `presentationNanoseconds` (host time),
    // repeating the previous one first for periods that got none. A frame
    // without a valid time takes the next period.
    bool writeFrame(const platform::media::CVPixelBufferRef& frame,
                    std::optional<std::uint64_t> presentationNanoseconds, std::string* error);
    // Repeats the last frame for every whole period that ended by
    // `endNanoseconds`, so the file covers the time recorded.
    bool fillUntil(std::uint64_t endNanoseconds, std::string* error);

    std::uint64_t framesWritten() const { return written_; }
    bool isFull() const { return limit_ && written_ >= *limit_; }
    std::uint64_t framesRepeated() const { return repeated_; }
    std::uint64_t framesDropped() const { return dropped_; }

    // ", file frames W (repeated R, dropped D)" for the summary line.
    std::string summary() const;

private:
    bool repeatUntil(std::uint64_t slot, std::string* error);

    FrameWriter& writer_;
    const std::uint64_t periodNanoseconds_;
    const std::optional<std::uint64_t> limit_;
    std::optional<std::uint64_t> firstNanoseconds_;
    std::uint64_t nextSlot_ = 0;  // the period the next written frame fills
    platform::media::CVPixelBufferRef last_;
    std::uint64_t written_ = 0;
    std::uint64_t repeated_ = 0;
    std::uint64_t dropped_ = 0;
};

}  // namespace orvik::capture
