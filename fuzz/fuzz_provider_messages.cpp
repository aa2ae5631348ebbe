// What a client reads from a provider: replies (each answer a request can
// get), frames with their buffer descriptors, and the notices, through the
// decoders the client library uses. What a decoder accepted must survive a
// round trip through its encoder.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_packet.h"
#include "platform/cmio/wire/messages.h"

namespace {

using namespace platform::cmio::wire;
using orvik::fuzz::decodeAs;

void readFromProvider(Message& m) {
    switch (m.type) {
        case MessageType::reply:
            // A reply's body depends on the request; try every reading.
            replyStatus(m);
            decodeAs<Refusal>(m);
            decodeAs<Done>(m);
            decodeAs<HelloAccepted>(m);
            decodeAs<PropertiesAnswer>(m);
            decodeAs<DevicesAnswer>(m);
            break;
        case MessageType::frame: {
            MessageReader r(m);
            if (Frame::read(r)) {
                orvik::fuzz::readBufferDescriptor(r, m);
            }
            r.atEnd();
            break;
        }
        case MessageType::releaseBuffer:
            decodeAs<ReleaseBuffer>(m);
            break;
        case MessageType::forgetBuffer:
            decodeAs<ForgetBuffer>(m);
            break;
        case MessageType::scheduledOutput:
            decodeAs<ScheduledOutput>(m);
            break;
        case MessageType::sinkConsumed:
            decodeAs<SinkConsumed>(m);
            break;
        case MessageType::goodbye:
            decodeAs<Goodbye>(m);
            break;
        default:
            break;  // a client-to-provider type: the client refuses it
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    orvik::fuzz::withPacket(data, size, readFromProvider);
    return 0;
}
