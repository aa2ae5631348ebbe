#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/cmio/client/hardware.h"

namespace platform::cmio {

// Reading one global property of an object through the hardware interface,
// for the clients that walk the object tree (the camera directory, the
// camera gate). Each is empty when the object does not answer (its
// extension ended while we asked) or answers with the wrong size.
//
// Thread rules: callable from any thread (the hardware interface is).
std::optional<std::string> readString(CMIOObjectID object, CMIOObjectPropertySelector selector);
std::optional<std::uint32_t> readNumber(CMIOObjectID object, CMIOObjectPropertySelector selector);
std::vector<CMIOObjectID> readIDs(CMIOObjectID object, CMIOObjectPropertySelector selector);

}  // namespace platform::cmio
