#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/cmio/client/hardware.h"
#include "platform/media/cm_time.h"

namespace orvik::tools {

// Property reads through the hardware interface (scope global, element main);
// nothing, or an empty list, when the read fails.
//
// Thread rules: callable from any thread (the hardware interface is).
std::optional<std::string> readString(platform::cmio::CMIOObjectID object,
                                      platform::cmio::CMIOObjectPropertySelector selector);
std::optional<std::uint32_t> readNumber(platform::cmio::CMIOObjectID object,
                                        platform::cmio::CMIOObjectPropertySelector selector);
std::optional<platform::media::CMTime> readTime(
    platform::cmio::CMIOObjectID object, platform::cmio::CMIOObjectPropertySelector selector);
std::vector<platform::cmio::CMIOObjectID> readIDs(
    platform::cmio::CMIOObjectID object, platform::cmio::CMIOObjectPropertySelector selector);

}  // namespace orvik::tools
