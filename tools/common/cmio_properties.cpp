/*
 * Wraps the hardware property calls for global-scope, main-element reads of a string reference, a
 * 32-bit number, a time and a list of object ids. Each single-value read passes a buffer of
 * exactly its type's size and accepts the result only when the call succeeds and reports that many
 * bytes used, so a property of another size yields nothing. The list read asks for the size first,
 * reads into a vector with spare slots and trims it to what the call filled.
 */
#include "tools/common/cmio_properties.h"

namespace orvik::tools {

namespace cmio = platform::cmio;

namespace {

cmio::CMIOObjectPropertyAddress address(cmio::CMIOObjectPropertySelector selector) {
    // Every read in this file uses this one address, so only the selector varies.
    return {selector, cmio::kCMIOObjectPropertyScopeGlobal, cmio::kCMIOObjectPropertyElementMain};
}

}  // namespace

std::optional<std::string> readString(cmio::CMIOObjectID object,
                                      cmio::CMIOObjectPropertySelector selector) {
    const auto where = address(selector);
    cmio::CFStringRef text = nullptr;
    std::uint32_t used = 0;
    // Requiring the full size rejects a property that fills only part of the buffer.
    if (cmio::CMIOObjectGetPropertyData(object, &where, 0, nullptr, sizeof text, &used, &text) !=
            platform::kNoErr ||
        used != sizeof text) {
        return std::nullopt;
    }
    return cmio::CFStringGetText(text);
}

std::optional<std::uint32_t> readNumber(cmio::CMIOObjectID object,
                                        cmio::CMIOObjectPropertySelector selector) {
    const auto where = address(selector);
    std::uint32_t value = 0;
    std::uint32_t used = 0;
    if (cmio::CMIOObjectGetPropertyData(object, &where, 0, nullptr, sizeof value, &used, &value) !=
            platform::kNoErr ||
        used != sizeof value) {
        return std::nullopt;
    }
    return value;
}

std::optional<platform::media::CMTime> readTime(cmio::CMIOObjectID object,
                                                cmio::CMIOObjectPropertySelector selector) {
    const auto where = address(selector);
    platform::media::CMTime time;
    std::uint32_t used = 0;
    if (cmio::CMIOObjectGetPropertyData(object, &where, 0, nullptr, sizeof time, &used, &time) !=
            platform::kNoErr ||
        used != sizeof time) {
        return std::nullopt;
    }
    return time;
}

std::vector<cmio::CMIOObjectID> readIDs(cmio::CMIOObjectID object,
                                        cmio::CMIOObjectPropertySelector selector) {
    const auto where = address(selector);
    std::uint32_t size = 0;
    if (cmio::CMIOObjectGetPropertyDataSize(object, &where, 0, nullptr, &size) !=
        platform::kNoErr) {
        // An empty list stands both for a failed read and for an object with no ids; callers
        // cannot tell them apart.
        return {};
    }
    // Room for a few more: the system looks at the providers again on every
    // call, so a camera may have appeared since the size was given.
    std::vector<cmio::CMIOObjectID> ids(size / sizeof(cmio::CMIOObjectID) + 8);
    std::uint32_t used = 0;
    if (cmio::CMIOObjectGetPropertyData(
            object, &where, 0, nullptr,
            static_cast<std::uint32_t>(ids.size() * sizeof(cmio::CMIOObjectID)), &used,
            ids.data()) != platform::kNoErr) {
        return {};
    }
    // Integer division keeps only whole ids, so the vector ends up holding exactly the entries the
    // call filled.
    ids.resize(used / sizeof(cmio::CMIOObjectID));
    return ids;
}

}  // namespace orvik::tools
