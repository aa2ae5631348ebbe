/*
 * Serializes property key sets and key-to-value maps. Each is a u32 count followed by its entries,
 * and every value is preceded by a one-byte tag naming the variant alternative that follows. The
 * readers stop at the first failed read, and an unknown tag fails the reader, so callers see the
 * whole list rejected through the reader's state.
 */
#include "platform/cmio/wire/property_codec.h"

#include "platform/cmio/wire/sample_codec.h"

namespace platform::cmio::wire {

namespace {
// These tag values go on the wire, so writeValues and readValues must agree on them.
enum ValueKind : std::uint8_t { kInteger = 0, kString = 1, kTime = 2 };
}

void writeKeys(MessageWriter& w, const PropertyKeys& keys) {
    w.u32(static_cast<std::uint32_t>(keys.size()));
    for (const std::string& key : keys) {
        w.string(key);
    }
}

PropertyKeys readKeys(MessageReader& r) {
    PropertyKeys keys;
    const std::uint32_t n = r.count();
    // The loop ends as soon as the reader fails, so a count larger than the body can hold stops at
    // the first short read. Repeated keys collapse into one set entry.
    for (std::uint32_t i = 0; i < n && r.ok(); ++i) {
        keys.insert(r.string());
    }
    return keys;
}

void writeValues(MessageWriter& w, const PropertyValues& values) {
    w.u32(static_cast<std::uint32_t>(values.size()));
    for (const auto& [key, value] : values) {
        w.string(key);
        if (const auto* i = std::get_if<std::int64_t>(&value)) {
            w.u8(kInteger).i64(*i);
        } else if (const auto* s = std::get_if<std::string>(&value)) {
            w.u8(kString).string(*s);
        } else {
            w.u8(kTime);
            writeTime(w, std::get<media::CMTime>(value));
        }
    }
}

PropertyValues readValues(MessageReader& r) {
    PropertyValues values;
    const std::uint32_t n = r.count();
    for (std::uint32_t i = 0; i < n && r.ok(); ++i) {
        std::string key = r.string();
        switch (r.u8()) {
            case kInteger:
                // If a key appears twice, the later value replaces the earlier one.
                values[key] = r.i64();
                break;
            case kString:
                values[key] = r.string();
                break;
            case kTime:
                values[key] = readTime(r);
                break;
            default:
                // With an unrecognized tag there is no way to tell where the value ends, so the
                // reader is failed and the loop stops.
                r.fail();
                break;
        }
    }
    return values;
}

}  // namespace platform::cmio::wire
