/*
 * Reads one global-scope, main-element property of a hardware-interface object and turns any
 * failed or wrongly sized read into an empty result. A string comes back as a single string
 * reference that is converted to text. A number must fill exactly four bytes. An ID list is sized
 * with one call, filled with a second, and then cut to what the object actually wrote.
 */
#include "platform/cmio/client/object_properties.h"

namespace platform::cmio {

namespace {

CMIOObjectPropertyAddress globalAddress(CMIOObjectPropertySelector selector) {
    return {selector, kCMIOObjectPropertyScopeGlobal, kCMIOObjectPropertyElementMain};
}

}  // namespace

std::optional<std::string> readString(CMIOObjectID object, CMIOObjectPropertySelector selector) {
    const CMIOObjectPropertyAddress where = globalAddress(selector);
    CFStringRef text = nullptr;
    // The property's value is the string reference itself.
    // NOLINTNEXTLINE(bugprone-sizeof-expression)
    constexpr auto kSize = static_cast<std::uint32_t>(sizeof(CFStringRef));
    std::uint32_t used = 0;
    // The read must fill exactly one reference, and the reference must not be null; otherwise the
    // result is nullopt, never a partial value.
    if (CMIOObjectGetPropertyData(object, &where, 0, nullptr, kSize, &used, &text) != kNoErr ||
        used != kSize || text == nullptr) {
        return std::nullopt;
    }
    return CFStringGetText(text);
}

std::optional<std::uint32_t> readNumber(CMIOObjectID object, CMIOObjectPropertySelector selector) {
    const CMIOObjectPropertyAddress where = globalAddress(selector);
    std::uint32_t value = 0;
    std::uint32_t used = 0;
    if (CMIOObjectGetPropertyData(object, &where, 0, nullptr, sizeof value, &used, &value) !=
            kNoErr ||
        used != sizeof value) {
        return std::nullopt;
    }
    return value;
}

std::vector<CMIOObjectID> readIDs(CMIOObjectID object, CMIOObjectPropertySelector selector) {
    const CMIOObjectPropertyAddress where = globalAddress(selector);
    std::uint32_t size = 0;
    if (CMIOObjectGetPropertyDataSize(object, &where, 0, nullptr, &size) != kNoErr) {
        return {};
    }
    // The vector is sized from the reported byte count: 12 bytes gives three zeroed IDs, and a
    // count that is not a multiple of the ID size is rounded down.
    std::vector<CMIOObjectID> ids(size / sizeof(CMIOObjectID), 0);
    std::uint32_t used = 0;
    if (CMIOObjectGetPropertyData(object, &where, 0, nullptr,
                                  static_cast<std::uint32_t>(ids.size() * sizeof(CMIOObjectID)),
                                  &used, ids.data()) != kNoErr) {
        return {};
    }
    // The object may write fewer bytes than it reported a moment earlier, so the list is trimmed
    // to the IDs actually written; 8 bytes used out of 12 leaves two IDs.
    ids.resize(used / sizeof(CMIOObjectID));
    return ids;
}

}  // namespace platform::cmio
