// Property keys and dictionaries as peers send them, and a round trip: what
// a reader accepted completely, the writer must encode back to the same value.
//
// Input: byte 0, when odd, reads a dictionary, else a key set; the rest is
// the body.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "platform/cmio/wire/message.h"
#include "platform/cmio/wire/property_codec.h"

namespace {

using namespace platform;
using namespace platform::cmio::wire;

template <typename Read, typename Write>
void roundTrip(const Message& m, Read read, Write write) {
    MessageReader r(m);
    const auto value = read(r);
    if (!r.atEnd()) {
        return;
    }
    MessageWriter w(MessageType::reply);
    write(w, value);
    MessageReader again(w.message());
    const auto reread = read(again);
    if (!again.atEnd() || reread != value) {
        orvik::fuzz::violated("an accepted value does not survive a round trip");
    }
    if (w.message().body.size() > m.body.size()) {
        orvik::fuzz::violated("re-encoding grew the value");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    Message m;
    m.body.assign(data + 1, data + size);
    if (data[0] & 1) {
        roundTrip(m, readValues, writeValues);
    } else {
        roundTrip(m, readKeys, writeKeys);
    }
    return 0;
}
