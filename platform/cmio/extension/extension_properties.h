/*
 * Property values are a variant of integer, string or time, kept in a map by key. The base class
 * owns the map and its typed lookups; the provider, device and stream subclasses only add named
 * setters and getters for their keys, each writing and reading the one shared map.
 */
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "platform/cmio/wire/property_keys.h"
#include "platform/media/cm_time.h"

namespace platform::cmio {

using PropertyValue = std::variant<std::int64_t, std::string, media::CMTime>;
using PropertyDictionary = std::map<PropertyKey, PropertyValue>;

// A set of property values; a key not set has no value.
class ExtensionProperties {
public:
    // Defaults to an empty map, where every key has no value.
    explicit ExtensionProperties(PropertyDictionary dictionary = {})
        : dictionary_(std::move(dictionary)) {}

    const PropertyDictionary& dictionary() const { return dictionary_; }
    // True for a key holding any alternative, even one a typed getter would not return.
    bool hasValue(const PropertyKey& key) const { return dictionary_.count(key) != 0; }
    void setValue(const PropertyKey& key, PropertyValue value) {
        // Replaces whatever the key held before, of any alternative.
        dictionary_[key] = std::move(value);
    }
    std::optional<std::int64_t> integerValue(const PropertyKey& key) const;
    std::optional<std::string> stringValue(const PropertyKey& key) const;
    std::optional<media::CMTime> timeValue(const PropertyKey& key) const;

private:
    PropertyDictionary dictionary_;
};

class ExtensionProviderProperties : public ExtensionProperties {
public:
    using ExtensionProperties::ExtensionProperties;
    // Only forwards to the inherited constructor; the dictionary is taken as given, without
    // checking its keys or value types.
    static ExtensionProviderProperties initWithDictionary(PropertyDictionary dictionary) {
        return ExtensionProviderProperties(std::move(dictionary));
    }
    void setManufacturer(std::string value) {
        setValue(kCMIOExtensionPropertyProviderManufacturer, std::move(value));
    }
    std::optional<std::string> manufacturer() const {
        return stringValue(kCMIOExtensionPropertyProviderManufacturer);
    }
};

class ExtensionDeviceProperties : public ExtensionProperties {
public:
    using ExtensionProperties::ExtensionProperties;
    static ExtensionDeviceProperties initWithDictionary(PropertyDictionary dictionary) {
        return ExtensionDeviceProperties(std::move(dictionary));
    }
    void setModel(std::string value) {
        setValue(kCMIOExtensionPropertyDeviceModel, std::move(value));
    }
    std::optional<std::string> model() const {
        return stringValue(kCMIOExtensionPropertyDeviceModel);
    }
    void setTransportType(std::uint32_t value) {
        // The uint32 is widened to int64, the variant's only integer type, so every uint32 value
        // fits; transportType() therefore returns int64.
        setValue(kCMIOExtensionPropertyDeviceTransportType, std::int64_t{value});
    }
    std::optional<std::int64_t> transportType() const {
        return integerValue(kCMIOExtensionPropertyDeviceTransportType);
    }
};

class ExtensionStreamProperties : public ExtensionProperties {
public:
    using ExtensionProperties::ExtensionProperties;
    static ExtensionStreamProperties initWithDictionary(PropertyDictionary dictionary) {
        return ExtensionStreamProperties(std::move(dictionary));
    }
    // No range check: any int64, negative included, is stored as given.
    void setActiveFormatIndex(std::int64_t v) {
        setValue(kCMIOExtensionPropertyStreamActiveFormatIndex, v);
    }
    std::optional<std::int64_t> activeFormatIndex() const {
        return integerValue(kCMIOExtensionPropertyStreamActiveFormatIndex);
    }
    void setFrameDuration(media::CMTime v) {
        setValue(kCMIOExtensionPropertyStreamFrameDuration, v);
    }
    std::optional<media::CMTime> frameDuration() const {
        return timeValue(kCMIOExtensionPropertyStreamFrameDuration);
    }
    // Stored as given with no bound; readers of the queue size get back whatever was set here.
    void setSinkBufferQueueSize(std::int64_t v) {
        setValue(kCMIOExtensionPropertyStreamSinkBufferQueueSize, v);
    }
    std::optional<std::int64_t> sinkBufferQueueSize() const {
        return integerValue(kCMIOExtensionPropertyStreamSinkBufferQueueSize);
    }
    void setSinkBuffersRequiredForStartup(std::int64_t v) {
        setValue(kCMIOExtensionPropertyStreamSinkBuffersRequiredForStartup, v);
    }
    std::optional<std::int64_t> sinkBuffersRequiredForStartup() const {
        return integerValue(kCMIOExtensionPropertyStreamSinkBuffersRequiredForStartup);
    }
    void setSinkBufferUnderrunCount(std::int64_t v) {
        setValue(kCMIOExtensionPropertyStreamSinkBufferUnderrunCount, v);
    }
    std::optional<std::int64_t> sinkBufferUnderrunCount() const {
        return integerValue(kCMIOExtensionPropertyStreamSinkBufferUnderrunCount);
    }
    // Kept as an integer like the other sink values; any value is accepted.
    void setSinkEndOfData(std::int64_t v) {
        setValue(kCMIOExtensionPropertyStreamSinkEndOfData, v);
    }
    std::optional<std::int64_t> sinkEndOfData() const {
        return integerValue(kCMIOExtensionPropertyStreamSinkEndOfData);
    }
};

}  // namespace platform::cmio
