/*
 * Keeps one timestamp between calls; reset sets the intervals and forgets it.
 */
#include "platform/pipewire/rate_thinner.h"

namespace platform::pipewire {

void RateThinner::reset(std::int64_t keepInterval, std::int64_t cameraFrame) {
    keepInterval_ = keepInterval;
    cameraFrame_ = cameraFrame;
    lastKept_ = -1;
}

bool RateThinner::passOver(std::int64_t presentationTime) {
    if (keepInterval_ <= 0 || presentationTime < 0) {
        return false;
    }
    // Going from 30 to 15 fps, the limit is 66.7 − 16.7 = 50 ms, so a frame 33 ms on is passed
    // over and one 67 ms on is kept.
    if (lastKept_ >= 0 && presentationTime >= lastKept_ &&
        presentationTime - lastKept_ < keepInterval_ - cameraFrame_ / 2) {
        return true;
    }
    lastKept_ = presentationTime;
    return false;
}

}  // namespace platform::pipewire
