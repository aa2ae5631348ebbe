// What a provider reads from its clients: every client-to-provider message
// through the decoder the service uses, and the buffer descriptor of a sink
// enqueue through the service's importer. What a decoder accepted must survive a
// round trip through its encoder.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_packet.h"
#include "platform/cmio/wire/messages.h"

namespace {

using namespace platform::cmio::wire;
using orvik::fuzz::decodeAs;

void readFromClient(Message& m) {
    switch (m.type) {
        case MessageType::hello:
            decodeAs<Hello>(m);
            break;
        case MessageType::getProviderProperties:
            decodeAs<GetProviderProperties>(m);
            break;
        case MessageType::getDevices:
            decodeAs<GetDevices>(m);
            break;
        case MessageType::getDeviceProperties:
            decodeAs<GetDeviceProperties>(m);
            break;
        case MessageType::getStreamProperties:
            decodeAs<GetStreamProperties>(m);
            break;
        case MessageType::startStream:
            decodeAs<StartStream>(m);
            break;
        case MessageType::stopStream:
            decodeAs<StopStream>(m);
            break;
        case MessageType::releaseBuffer:
            decodeAs<ReleaseBuffer>(m);
            break;
        case MessageType::forgetBuffer:
            decodeAs<ForgetBuffer>(m);
            break;
        case MessageType::sinkWithdraw:
            decodeAs<SinkWithdraw>(m);
            break;
        case MessageType::readFrameChannel:
            decodeAs<ReadFrameChannel>(m);
            break;
        case MessageType::sinkEnqueue: {
            MessageReader r(m);
            if (SinkEnqueue::read(r)) {
                orvik::fuzz::readBufferDescriptor(r, m);
            }
            r.atEnd();
            break;
        }
        default:
            break;  // a provider-to-client type: the service refuses it
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    orvik::fuzz::withPacket(data, size, readFromClient);
    return 0;
}
