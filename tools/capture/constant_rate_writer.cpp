/*
 * Places incoming frames into fixed-length periods counted from the first timed frame, and writes
 * through the wrapped FrameWriter. writeFrame finds a frame's period and drops it if that period
 * is already filled; otherwise it first repeats the last frame, via repeatUntil, for each skipped
 * period, then writes the new frame. fillUntil pads the end the same way. All three share
 * nextSlot_, last_ and the counters, and the frame limit stops real writes and repeats alike.
 */
#include "tools/capture/constant_rate_writer.h"

#include <algorithm>

namespace orvik::capture {

namespace media = platform::media;

// value/timescale seconds in nanoseconds, e.g. 1/30 gives 33,333,333; the floor of 1 keeps the
// divisions in writeFrame and fillUntil from dividing by zero.
ConstantRateWriter::ConstantRateWriter(FrameWriter& writer, media::CMTime frameDuration,
                                       std::optional<std::uint64_t> frameLimit)
    : writer_(writer),
      periodNanoseconds_(std::max<std::uint64_t>(
          1, static_cast<std::uint64_t>(static_cast<double>(frameDuration.value) * 1e9 /
                                        static_cast<double>(frameDuration.timescale)))),
      limit_(frameLimit) {}

bool ConstantRateWriter::repeatUntil(std::uint64_t slot, std::string* error) {
    // Repeats only after a first frame exists, one per period from nextSlot_ up to but not
    // including slot; e.g. nextSlot_ 3 and slot 5 repeat for periods 3 and 4.
    while (last_ && nextSlot_ < slot && !isFull()) {
        if (!writer_.writeFrame(last_, error)) {
            return false;
        }
        nextSlot_ += 1;
        written_ += 1;
        repeated_ += 1;
    }
    return true;
}

bool ConstantRateWriter::writeFrame(const media::CVPixelBufferRef& frame,
                                    std::optional<std::uint64_t> presentationNanoseconds,
                                    std::string* error) {
    std::uint64_t slot = nextSlot_;
    if (presentationNanoseconds) {
        if (!firstNanoseconds_) {
            firstNanoseconds_ = *presentationNanoseconds;
        }
        // Nearest period; a time before the first frame's counts as period 0.
        const std::uint64_t since = *presentationNanoseconds > *firstNanoseconds_
                                        ? *presentationNanoseconds - *firstNanoseconds_
                                        : 0;
        // Rounds to the nearest period: with 33,333,333 ns periods, 50,000,000 ns after the first
        // frame gives 66,666,666 / 33,333,333 = period 2.
        slot = (since + periodNanoseconds_ / 2) / periodNanoseconds_;
    }
    // An untimed frame takes nextSlot_, so only timed frames can land here.
    if (slot < nextSlot_) {
        dropped_ += 1;  // its period has a frame already
        return true;
    }
    if (!repeatUntil(slot, error)) {
        return false;
    }
    // The repeats may have reached the limit; the new frame is then skipped but the call still
    // succeeds.
    if (isFull()) {
        return true;
    }
    if (!writer_.writeFrame(frame, error)) {
        return false;
    }
    last_ = frame;
    nextSlot_ = slot + 1;
    written_ += 1;
    return true;
}

bool ConstantRateWriter::fillUntil(std::uint64_t endNanoseconds, std::string* error) {
    // Without a timed frame there is no period origin, and nothing to repeat.
    if (!firstNanoseconds_ || endNanoseconds <= *firstNanoseconds_) {
        return true;
    }
    // Periods that ended by then: [k P, (k + 1) P) ended for k + 1 <= elapsed / P.
    return repeatUntil((endNanoseconds - *firstNanoseconds_) / periodNanoseconds_, error);
}

std::string ConstantRateWriter::summary() const {
    return ", file frames " + std::to_string(written_) + " (repeated " + std::to_string(repeated_) +
           ", dropped " + std::to_string(dropped_) + ")";
}

}  // namespace orvik::capture
