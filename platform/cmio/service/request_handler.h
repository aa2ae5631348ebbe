#pragma once

#include <memory>
#include <string>

#include "platform/cmio/wire/device_tree_codec.h"
#include "platform/cmio/wire/message.h"
#include "platform/media/status.h"

namespace platform::cmio {

class ClientAdmission;
class ConnectionCloser;
class Connections;
class FeederNotices;
class PublishedStreams;
class SinkIntake;
struct ServiceConnection;

// Answers what a client asks on its connection: hello (protocol version,
// client limit, the provider's consent, the frame channel), the provider's,
// a device's and a stream's properties, the device tree, stream starts and
// stops; buffer messages go on to the sink intake. Every field is checked
// before use; a malformed request is a protocol error that ends the
// connection, a request that cannot be served gets an error reply.
//
// Thread rules: IO thread.
class RequestHandler {
public:
    RequestHandler(Connections& connections, const PublishedStreams& streams,
                   ClientAdmission& admission, SinkIntake& intake, FeederNotices& notices,
                   ConnectionCloser& closer)
        : connections_(connections),
          streams_(streams),
          admission_(admission),
          intake_(intake),
          notices_(notices),
          closer_(closer) {}

    // False: a protocol error (the caller drops the connection).
    bool handle(const std::shared_ptr<ServiceConnection>& connection, wire::Message& message);

    // The devices and streams as getDevices answers them.
    wire::DeviceTree deviceTree() const;

private:
    enum class PropertyScope { provider, device, stream };

    bool hello(const std::shared_ptr<ServiceConnection>& connection, wire::Message& message);
    // The three property requests differ only in the object they address.
    bool answerProperties(const std::shared_ptr<ServiceConnection>& connection,
                          const wire::Message& message, PropertyScope scope);
    bool startStream(const std::shared_ptr<ServiceConnection>& connection,
                     const wire::Message& message);
    bool stopStream(const std::shared_ptr<ServiceConnection>& connection,
                    const wire::Message& message);
    // Sends a reply; a client that cannot take it is dropped. Always true:
    // the request itself was well formed.
    bool reply(const std::shared_ptr<ServiceConnection>& connection,
               const wire::MessageWriter& writer);
    bool replyError(const std::shared_ptr<ServiceConnection>& connection,
                    const wire::Message& request, OSStatus code, const std::string& text);

    Connections& connections_;
    const PublishedStreams& streams_;
    ClientAdmission& admission_;
    SinkIntake& intake_;
    FeederNotices& notices_;
    ConnectionCloser& closer_;
};

}  // namespace platform::cmio
