/*
 * The typed getters share one lookup that gives a value only when the key is present and holds the
 * asked-for alternative.
 */
#include "platform/cmio/extension/extension_properties.h"

namespace platform::cmio {

namespace {

template <typename T>
std::optional<T> valueOf(const PropertyDictionary& dictionary, const PropertyKey& key) {
    const auto it = dictionary.find(key);
    if (it == dictionary.end()) {
        return std::nullopt;
    }
    // A key set to a string and read as an integer yields nullopt, the same as a key never set.
    if (const T* value = std::get_if<T>(&it->second)) {
        return *value;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> ExtensionProperties::integerValue(const PropertyKey& key) const {
    return valueOf<std::int64_t>(dictionary_, key);
}

std::optional<std::string> ExtensionProperties::stringValue(const PropertyKey& key) const {
    return valueOf<std::string>(dictionary_, key);
}

std::optional<media::CMTime> ExtensionProperties::timeValue(const PropertyKey& key) const {
    return valueOf<media::CMTime>(dictionary_, key);
}

}  // namespace platform::cmio
