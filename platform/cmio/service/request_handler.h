#pragma once

#include <memory>
#include <string>

#include "platform/cmio/wire/device_tree_codec.h"
#include "platform/cmio/wire/message.h"
#include "platform/media/status.h"

namespace platform::cmio {

class ProviderService;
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
    explicit RequestHandler(ProviderService& service) : service_(service) {}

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

    ProviderService& service_;
};

}  // namespace platform::cmio
