/*
 * Holds one video format that a stream offers: its format description, its longest and shortest
 * frame durations and, optionally, a list of allowed durations. Every field is set in the
 * constructor and afterwards only read through const getters, so the shared_ptr-to-const alias
 * lets several streams share one instance.
 */
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "platform/media/cm_time.h"
#include "platform/media/format_description.h"

namespace platform::cmio {

// One format a stream offers. Immutable; shared between streams.
class ExtensionStreamFormat {
public:
    ExtensionStreamFormat(media::CMVideoFormatDescriptionRef formatDescription,
                          media::CMTime maxFrameDuration, media::CMTime minFrameDuration,
                          std::optional<std::vector<media::CMTime>> validFrameDurations)
        : formatDescription_(std::move(formatDescription)),
          maxFrameDuration_(maxFrameDuration),
          minFrameDuration_(minFrameDuration),
          validFrameDurations_(std::move(validFrameDurations)) {}

    const media::CMVideoFormatDescriptionRef& formatDescription() const {
        return formatDescription_;
    }
    media::CMTime maxFrameDuration() const { return maxFrameDuration_; }
    media::CMTime minFrameDuration() const { return minFrameDuration_; }
    const std::optional<std::vector<media::CMTime>>& validFrameDurations() const {
        return validFrameDurations_;
    }

private:
    media::CMVideoFormatDescriptionRef formatDescription_;
    media::CMTime maxFrameDuration_;
    media::CMTime minFrameDuration_;
    // An empty optional and an empty vector are different values: callers can tell "no list given"
    // apart from "a list with no entries".
    std::optional<std::vector<media::CMTime>> validFrameDurations_;
};
using ExtensionStreamFormatRef = std::shared_ptr<const ExtensionStreamFormat>;

}  // namespace platform::cmio
