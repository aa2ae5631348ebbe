#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/common/camera_directory.h"

namespace orvik::capture {

// What `orvik-capture list` prints: an aligned table for people, or a JSON
// array for scripts:
//   [{"uid":"...","name":"...","streams":[{"name":"...","direction":"source"}]}]
// Names come from other processes, so every string is escaped, and bytes that
// are not UTF-8 become U+FFFD: the output is always valid JSON.
class CameraListing {
public:
    static std::string table(const std::vector<tools::CameraDescription>& cameras);
    static std::string json(const std::vector<tools::CameraDescription>& cameras);
    // `text` as a quoted JSON string.
    static std::string jsonString(std::string_view text);
    // "source", "sink" or "unknown".
    static const char* directionName(std::uint32_t direction);
};

}  // namespace orvik::capture
