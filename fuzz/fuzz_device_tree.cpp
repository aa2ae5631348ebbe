// The device tree as a provider sends it, read the way ProviderConnection::
// open reads it, and a round trip: a tree the reader accepted must encode to
// the bytes it came from, and read back the same.
//
// Input: the reply body after its status.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "platform/cmio/wire/device_tree_codec.h"
#include "platform/cmio/wire/message.h"

namespace {

using namespace platform::cmio::wire;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Message m;
    m.body.assign(data, data + size);
    MessageReader r(m);
    const auto tree = readDeviceTree(r);
    if (!tree) {
        return 0;
    }
    MessageWriter w(MessageType::reply);
    writeDeviceTree(w, *tree);
    if (w.message().body != m.body) {
        orvik::fuzz::violated("an accepted tree does not encode back to its bytes");
    }
    MessageReader again(w.message());
    const auto reread = readDeviceTree(again);
    if (!reread) {
        orvik::fuzz::violated("a tree the writer wrote is refused by the reader");
    }
    return 0;
}
