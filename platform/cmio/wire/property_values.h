#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <variant>

#include "platform/media/cm_time.h"

namespace platform::cmio::wire {

// Property keys and values as they travel. Keys are texts, so a peer may name
// keys this side does not know. The extension's object model keeps its own
// property types; the service converts between the two, so the protocol
// does not change when the object model does.
using PropertyKeys = std::set<std::string>;
using PropertyValue = std::variant<std::int64_t, std::string, media::CMTime>;
using PropertyValues = std::map<std::string, PropertyValue>;

}  // namespace platform::cmio::wire
