#pragma once

#include <cstdint>
#include <vector>

#include "platform/cmio/extension/extension_device.h"
#include "platform/cmio/extension/extension_provider.h"
#include "platform/cmio/extension/extension_stream.h"

namespace platform::cmio {

// The provider's devices and streams as the service publishes them: a stream's
// index is its place here, which is the index clients use on the wire. Fixed
// when the service starts.
//
// Thread rules: read-only; callable from any thread.
class PublishedStreams {
public:
    struct Stream {
        ExtensionStreamRef stream;
        std::uint32_t deviceIndex = 0;
    };

    explicit PublishedStreams(ExtensionProviderRef provider);

    const ExtensionProviderRef& provider() const { return provider_; }
    const std::vector<ExtensionDeviceRef>& devices() const { return devices_; }
    const std::vector<Stream>& streams() const { return streams_; }
    bool isSink(std::uint32_t index) const;
    // -1 for a stream that is not published.
    int indexOf(const ExtensionStream& stream) const;

private:
    const ExtensionProviderRef provider_;
    std::vector<ExtensionDeviceRef> devices_;
    std::vector<Stream> streams_;
};

}  // namespace platform::cmio
