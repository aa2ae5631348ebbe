/*
 * Implements the hardware interface functions on top of HardwareSystem's object table and each
 * provider's ProviderConnection. A property read goes through readValue, which resolves the object
 * id, requires a live connection, and builds a typed Value either from the device tree held by the
 * connection or by asking the provider through askProvider. CMIOObjectGetPropertyDataSize and
 * CMIOObjectGetPropertyData each call readValue on their own, so the size and the data come from
 * two separate reads. Stream calls use findStream to turn a stream id into a StreamRef, which
 * holds a strong reference to the connection and the stream's wire index, and then forward to that
 * connection.
 */
#include "platform/cmio/client/hardware.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/cmio/client/hardware_system.h"

namespace platform::cmio {

class CFString {
public:
    explicit CFString(std::string text) : text_(std::move(text)) {}
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

namespace {

// A string property's data is one CFStringRef: a handle, and handles are
// pointers to structs by design, so the pointer's size is what is meant.
constexpr std::uint32_t kStringRefSize = sizeof(CFStringRef);  // NOLINT(bugprone-sizeof-expression)

// Texts handed out as CFStringRef; each distinct text is kept once for the
// life of the process, so a reference never dangles and is never released.
CFStringRef intern(const std::string& text) {
    // The mutex serializes concurrent callers. The table is created with new and never deleted, so
    // handed-out references stay valid even while statics are being destroyed.
    static std::mutex mutex;
    static auto* table = new std::map<std::string, std::unique_ptr<CFString>>;
    std::lock_guard lock(mutex);
    // operator[] inserts an empty slot for unseen text. Asking twice for the same text therefore
    // returns the same pointer.
    auto& slot = (*table)[text];
    if (!slot) {
        slot = std::make_unique<CFString>(text);
    }
    return slot.get();
}

using Object = HardwareSystem::Object;

// A property value ready to be copied out.
struct Value {
    // kind selects which one of the following fields carries the value; the others stay empty.
    enum class Kind { ids, string, u32, time } kind;
    std::vector<CMIOObjectID> ids;
    std::string text;
    std::uint32_t number = 0;
    media::CMTime time{};

    // Reports the byte count a caller must supply. For example, three ids of 4-byte CMIOObjectID
    // need 12 bytes.
    std::uint32_t size() const {
        switch (kind) {
            case Kind::ids:
                return static_cast<std::uint32_t>(ids.size() * sizeof(CMIOObjectID));
            case Kind::string:
                return kStringRefSize;
            case Kind::u32:
                return sizeof(std::uint32_t);
            case Kind::time:
                return sizeof(media::CMTime);
        }
        // Reached only if kind holds a value outside the four enumerators.
        return 0;
    }
};

Value stringValue(std::string text) {
    return Value{Value::Kind::string, {}, std::move(text), 0, {}};
}
Value numberValue(std::uint32_t number) {
    return Value{Value::Kind::u32, {}, {}, number, {}};
}
Value idsValue(std::vector<CMIOObjectID> ids) {
    return Value{Value::Kind::ids, std::move(ids), {}, 0, {}};
}

// One property of the provider (no index), a device or a stream, asked of the
// provider itself; kUnknownProperty when it gives no value of type T.
template <typename T>
OSStatus askProvider(const std::shared_ptr<ProviderConnection>& connection, wire::MessageType type,
                     std::optional<std::uint32_t> index, const PropertyKey& key, T* out) {
    wire::PropertyValues dictionary;
    // Exactly one key is requested. A transport or provider failure status is passed back
    // unchanged.
    const OSStatus status = connection->readProperties(type, index, {key}, &dictionary);
    if (status != kNoErr) {
        return status;
    }
    const auto it = dictionary.find(key);
    // A missing key and a value of another alternative both become kUnknownProperty. For example,
    // a string given for an int64 transport type is treated as not given.
    if (it == dictionary.end() || !std::holds_alternative<T>(it->second)) {
        return status::kUnknownProperty;
    }
    *out = std::get<T>(it->second);
    return kNoErr;
}

OSStatus readValue(CMIOObjectID objectID, const CMIOObjectPropertyAddress* address, Value* out) {
    if (address == nullptr) {
        return status::kInvalidArgument;
    }
    // Only global scope and the main element are served; any other address is reported as an
    // unknown property, not as a bad argument.
    if (address->mScope != kCMIOObjectPropertyScopeGlobal ||
        address->mElement != kCMIOObjectPropertyElementMain) {
        return status::kUnknownProperty;
    }
    HardwareSystem& system = HardwareSystem::instance();
    if (objectID == kCMIOObjectSystemObject) {
        // The system object answers only the device list. That list comes from refreshDevices, so
        // each size or data query rescans the providers.
        if (address->mSelector != kCMIOHardwarePropertyDevices) {
            return status::kUnknownProperty;
        }
        *out = idsValue(system.refreshDevices());
        return kNoErr;
    }
    const std::optional<Object> object = system.object(objectID);
    if (!object) {
        return status::kUnknownObject;
    }
    const auto connection = object->connection.lock();
    // Objects of an ended provider stay in the table, so their ids still resolve here. Only a
    // device's IsAlive property is still answered, and it reads 0.
    if (!connection || !connection->isAlive()) {
        // Its provider ended: the device says so, nothing else can be asked.
        if (object->kind == Object::Kind::device &&
            address->mSelector == kCMIODevicePropertyDeviceIsAlive) {
            *out = numberValue(0);
            return kNoErr;
        }
        return status::kNotConnected;
    }
    // deviceSlot and streamSlot index the device tree the connection holds.
    const auto& device = connection->devices()[object->deviceSlot];
    const CMIOObjectPropertySelector selector = address->mSelector;

    if (object->kind == Object::Kind::device) {
        if (selector == kCMIODevicePropertyDeviceIsAlive) {
            *out = numberValue(connection->isAlive() ? 1u : 0u);
            return kNoErr;
        }
        if (selector == kCMIOObjectPropertyName) {
            *out = stringValue(device.name);
            return kNoErr;
        }
        if (selector == kCMIODevicePropertyDeviceUID) {
            *out = stringValue(device.uniqueIdentifier);
            return kNoErr;
        }
        if (selector == kCMIODevicePropertyStreams) {
            *out = idsValue(system.streamsOf(objectID));
            return kNoErr;
        }
        if (selector == kCMIOObjectPropertyManufacturer ||
            selector == kCMIODevicePropertyModelUID) {
            // Manufacturer is a provider-level property asked with no index, while the model is
            // asked per device using its wire index.
            const bool manufacturer = selector == kCMIOObjectPropertyManufacturer;
            std::string text;
            const OSStatus status =
                manufacturer
                    ? askProvider(connection, wire::MessageType::getProviderProperties,
                                  std::nullopt, kCMIOExtensionPropertyProviderManufacturer, &text)
                    : askProvider(connection, wire::MessageType::getDeviceProperties,
                                  device.wireIndex, kCMIOExtensionPropertyDeviceModel, &text);
            // out is written only on success, so on failure the caller's Value keeps its prior
            // contents.
            if (status == kNoErr) {
                *out = stringValue(std::move(text));
            }
            return status;
        }
        if (selector == kCMIODevicePropertyTransportType) {
            std::int64_t transport = 0;
            const OSStatus status =
                askProvider(connection, wire::MessageType::getDeviceProperties, device.wireIndex,
                            kCMIOExtensionPropertyDeviceTransportType, &transport);
            if (status == kNoErr) {
                *out = numberValue(static_cast<std::uint32_t>(transport));
            }
            return status;
        }
        return status::kUnknownProperty;
    }

    // Any object that is not a device is read as a stream through its streamSlot.
    const auto& stream = device.streams[object->streamSlot];
    if (selector == kCMIOObjectPropertyName) {
        *out = stringValue(stream.name);
        return kNoErr;
    }
    if (selector == kCMIOStreamPropertyDirection) {
        *out = numberValue(static_cast<std::uint32_t>(stream.direction));
        return kNoErr;
    }
    if (selector == kCMIOStreamPropertyFrameDuration) {
        *out = Value{Value::Kind::time, {}, {}, 0, stream.frameDuration};
        return kNoErr;
    }
    if (selector == kCMIOStreamPropertySinkBufferQueueSize) {
        std::int64_t size = 0;
        const OSStatus status =
            askProvider(connection, wire::MessageType::getStreamProperties, stream.wireIndex,
                        kCMIOExtensionPropertyStreamSinkBufferQueueSize, &size);
        // A provider that does not give the size is not an error. size stays 0, which the property
        // documents as not given.
        if (status != kNoErr && status != status::kUnknownProperty) {
            return status;
        }
        *out = numberValue(static_cast<std::uint32_t>(size));  // 0: not given
        return kNoErr;
    }
    return status::kUnknownProperty;
}

// The shared_ptr keeps the connection alive for the length of a call, even if HardwareSystem
// forgets the provider meanwhile.
struct StreamRef {
    std::shared_ptr<ProviderConnection> connection;
    std::uint32_t wireIndex = 0;
    bool isSink = false;
    CMIODeviceID device = 0;
    std::int32_t sinkQueueCapacity = 0;  // from the device tree
};

// Fails with kUnknownObject for a device id as well as an unknown id, and with kNotConnected once
// the provider has ended.
OSStatus findStream(CMIOStreamID streamID, StreamRef* out) {
    const std::optional<Object> object = HardwareSystem::instance().object(streamID);
    if (!object || object->kind != Object::Kind::stream) {
        return status::kUnknownObject;
    }
    auto connection = object->connection.lock();
    if (!connection || !connection->isAlive()) {
        return status::kNotConnected;
    }
    const auto& stream = connection->devices()[object->deviceSlot].streams[object->streamSlot];
    *out = StreamRef{std::move(connection), stream.wireIndex,
                     stream.direction == wire::StreamDirection::sink, object->device,
                     stream.sinkQueueCapacity};
    return kNoErr;
}

}  // namespace

// A null reference yields an empty string.
std::string CFStringGetText(CFStringRef string) {
    return string == nullptr ? std::string() : string->text();
}

// The qualifier arguments are ignored. The size is that of the value read now, which may differ
// from the value a later data call reads.
OSStatus CMIOObjectGetPropertyDataSize(CMIOObjectID objectID,
                                       const CMIOObjectPropertyAddress* address, std::uint32_t,
                                       const void*, std::uint32_t* dataSize) {
    if (dataSize == nullptr) {
        return status::kInvalidArgument;
    }
    Value value{};
    const OSStatus status = readValue(objectID, address, &value);
    if (status != kNoErr) {
        return status;
    }
    *dataSize = value.size();
    return kNoErr;
}

OSStatus CMIOObjectGetPropertyData(CMIOObjectID objectID, const CMIOObjectPropertyAddress* address,
                                   std::uint32_t, const void*, std::uint32_t dataSize,
                                   std::uint32_t* dataUsed, void* data) {
    // A null buffer is accepted only with size 0. For a list that returns success with 0 bytes
    // used, while any other kind fails with kBadPropertySize.
    if (data == nullptr && dataSize != 0) {
        return status::kInvalidArgument;
    }
    Value value{};
    const OSStatus status = readValue(objectID, address, &value);
    if (status != kNoErr) {
        return status;
    }
    std::uint32_t used = 0;
    switch (value.kind) {
        case Value::Kind::ids: {
            // Lists are truncated to whole ids without error. For example, dataSize 10 with 3 ids
            // gives fit 2, writes 8 bytes and reports 8 used.
            const std::size_t fit =
                std::min<std::size_t>(dataSize / sizeof(CMIOObjectID), value.ids.size());
            if (fit > 0) {
                std::memcpy(data, value.ids.data(), fit * sizeof(CMIOObjectID));
            }
            used = static_cast<std::uint32_t>(fit * sizeof(CMIOObjectID));
            break;
        }
        case Value::Kind::string: {
            if (dataSize < kStringRefSize) {
                return status::kBadPropertySize;
            }
            // Text is interned only when a reference is actually copied out, not on a size query.
            const CFStringRef ref = intern(value.text);
            std::memcpy(data, &ref, kStringRefSize);
            used = kStringRefSize;
            break;
        }
        case Value::Kind::u32:
            if (dataSize < sizeof(std::uint32_t)) {
                return status::kBadPropertySize;
            }
            std::memcpy(data, &value.number, sizeof value.number);
            used = sizeof value.number;
            break;
        case Value::Kind::time:
            if (dataSize < sizeof(media::CMTime)) {
                return status::kBadPropertySize;
            }
            std::memcpy(data, &value.time, sizeof value.time);
            used = sizeof value.time;
            break;
    }
    if (dataUsed != nullptr) {
        *dataUsed = used;
    }
    return kNoErr;
}

OSStatus CMIOStreamCopyBufferQueue(CMIOStreamID streamID, CMIODeviceStreamQueueAlteredProc proc,
                                   void* refCon, media::CMSimpleQueueRef* queue) {
    if (queue == nullptr) {
        return status::kInvalidArgument;
    }
    StreamRef stream;
    OSStatus status = findStream(streamID, &stream);
    if (status != kNoErr) {
        return status;
    }
    // A sink's capacity came with the device tree: no question to the provider.
    const std::int32_t capacity =
        stream.isSink ? stream.sinkQueueCapacity : ProviderConnection::kSourceQueueCapacity;
    return stream.connection->copyBufferQueue(stream.wireIndex, stream.isSink, capacity, proc,
                                              refCon, streamID, queue);
}

OSStatus CMIOStreamCopyFormatDescription(CMIOStreamID streamID,
                                         media::CMVideoFormatDescriptionRef* format) {
    if (format == nullptr) {
        return status::kInvalidArgument;
    }
    const std::optional<Object> object = HardwareSystem::instance().object(streamID);
    if (!object || object->kind != Object::Kind::stream) {
        return status::kUnknownObject;
    }
    const auto connection = object->connection.lock();
    if (!connection || !connection->isAlive()) {
        return status::kNotConnected;
    }
    *format = connection->devices()[object->deviceSlot].streams[object->streamSlot].format;
    return *format ? kNoErr : status::kUnknownProperty;
}

OSStatus CMIODeviceStartStream(CMIODeviceID deviceID, CMIOStreamID streamID) {
    StreamRef stream;
    const OSStatus status = findStream(streamID, &stream);
    if (status != kNoErr) {
        return status;
    }
    // Both ids may be valid, but the stream must belong to that device, otherwise the call fails
    // with kUnknownObject.
    if (stream.device != deviceID) {
        return status::kUnknownObject;
    }
    return stream.connection->startStream(stream.wireIndex);
}

OSStatus CMIODeviceStopStream(CMIODeviceID deviceID, CMIOStreamID streamID) {
    StreamRef stream;
    const OSStatus status = findStream(streamID, &stream);
    if (status != kNoErr) {
        return status;
    }
    if (stream.device != deviceID) {
        return status::kUnknownObject;
    }
    return stream.connection->stopStream(stream.wireIndex);
}

OSStatus CMIOStreamSetScheduledOutputHandler(CMIOStreamID streamID,
                                             CMIOScheduledOutputHandler handler) {
    StreamRef stream;
    const OSStatus status = findStream(streamID, &stream);
    if (status != kNoErr) {
        return status;
    }
    // The handler is passed to the connection without checking the stream's direction.
    stream.connection->setScheduledOutputHandler(stream.wireIndex, std::move(handler));
    return kNoErr;
}

OSStatus CMIOStreamGetStatistics(CMIOStreamID streamID, CMIOStreamStatistics* statistics) {
    if (statistics == nullptr) {
        return status::kInvalidArgument;
    }
    const std::optional<Object> object = HardwareSystem::instance().object(streamID);
    if (!object || object->kind != Object::Kind::stream) {
        return status::kUnknownObject;
    }
    // Only a released connection is refused. A connection that has ended but is still referenced
    // elsewhere still reports its counters.
    auto connection = object->connection.lock();
    if (!connection) {
        return status::kNotConnected;  // its provider ended
    }
    const auto& stream = connection->devices()[object->deviceSlot].streams[object->streamSlot];
    *statistics = connection->statistics(stream.wireIndex);
    return kNoErr;
}

std::vector<CMIOConnectionEnd> CMIOHardwareCopyConnectionEnds() {
    return HardwareSystem::instance().connectionEnds();
}

}  // namespace platform::cmio
