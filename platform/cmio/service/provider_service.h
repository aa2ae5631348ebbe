#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/cmio/extension/extension_provider.h"
#include "platform/cmio/extension/extension_stream.h"
#include "platform/cmio/service/connection_closer.h"
#include "platform/cmio/service/connections.h"
#include "platform/cmio/service/published_streams.h"
#include "platform/cmio/wire/io_loop.h"
#include "platform/cmio/wire/message.h"
#include "platform/cmio/wire/socket_server.h"
#include "platform/media/status.h"
#include "platform/media/unique_fd.h"

namespace platform::cmio {

class ClientAdmission;
class FeederNotices;
class FrameFanOut;
class RequestHandler;
class SinkIntake;
struct ServiceConnection;

// Publishes one provider on a Unix socket (SOCK_SEQPACKET) and serves its
// clients: property queries, stream starts and stops, frames to every client
// that runs a source stream, and the buffers feeders enqueue into sink queues.
//
// A feeder's client library sends each buffer as it is enqueued; the service
// holds them per feeder and sink stream, in order, at most the stream's sink
// buffer queue size, and answers a consume request from there at once, on the
// calling thread: an empty poll costs no socket traffic and no thread hop.
// Taking a buffer tells the feeder (its queue's count drops).
//
// A client's frame traffic (its releases, a feeder's queue) comes on the
// client's frame channel, when it opened one, and is read where it is needed:
// at every consume and every frame sent, on the extension's queue, before the
// answer; and on the IO thread while no client runs any stream, when neither
// of those happens. So a forwarded frame wakes only the sink poll, not the IO
// thread; requests on the connection are answered at once as ever.
//
// Source streams hear of every client's start and stop. A sink stream is fed
// by one client at a time: the one that started it most recently and still
// runs it. Its source hears a start (after an authorization) whenever the
// feeder changes, and a stop only when the last feeder stops or goes; a stop
// from a feeder that is not the current one changes nothing.
//
// Peers must run as this user (SO_PEERCRED, read at accept). A peer that sends
// anything malformed, or stops reading, is disconnected; nothing it sends can
// end or stall the service. A connection must say something within
// kHelloDeadline, and have its hello accepted within kHelloDeadline of
// that; those that have said nothing yet are limited apart from the clients
// (the oldest gives way to a new one), so silent connections never take the
// room of working clients. A client refused for lack of room hears why in the
// reply to its hello; one dropped for not reading gets a goodbye that says so. Frames go out
// without blocking: a client that cannot keep up loses frames (counted), and one that holds too
// many buffers gets none until it gives some back.
//
// The service is one hub and five named parts, each in its own file, all
// working on one connection type (ServiceConnection) and handed what they
// share: the connections with their lock and counts (Connections), the
// published streams (PublishedStreams), and the hub's way to end a
// connection (ConnectionCloser). No part reaches into the hub.
//   ClientAdmission  the camera's words for the shared admission
//                    (wire::SocketServer: accepting, the peer's uid, the
//                    hello deadline, the room for connections yet to say
//                    hello, the client limit)
//   RequestHandler   answering requests: hello, properties, the device tree,
//                    stream starts and stops
//   SinkIntake       the frame channels, the feeders and their queues, the
//                    consume, the feeder hand-over
//   FrameFanOut      a source stream's frame to every client that runs it
//   FeederNotices    what goes back to a feeder (taken buffers, scheduled
//                    output, buffer returns), batched per round
// README.md beside this folder draws the frame path; connections.h states
// the lock order.
//
// Thread rules: one IO thread of its own answers clients and calls the
// provider's, device's and streams' sources; sendSampleBuffer and consume
// requests come from the extension's queues and are served on the calling
// thread. Callable from any thread.
class ProviderService : public StreamTransport,
                        public std::enable_shared_from_this<ProviderService>,
                        private ConnectionCloser {
public:
    using Statistics = Connections::Statistics;

    // Limits for each client.
    static constexpr std::size_t kMaxHoldsPerClient = 8;
    static constexpr std::size_t kMaxRegisteredPerClient = 64;
    static constexpr std::uint32_t kMaxConsecutiveDrops = 90;
    static constexpr std::size_t kMaxClients = 64;  // that said hello
    static constexpr std::size_t kMaxWaitingForHello = 16;
    static constexpr std::chrono::milliseconds kHelloDeadline{2000};

    ~ProviderService() override;

    static OSStatus start(const ExtensionProviderRef& provider, const std::string& socketPath,
                          std::shared_ptr<ProviderService>* out);

    const std::string& socketPath() const { return socketPath_; }
    Statistics statistics() const;
    std::size_t clientCount() const;

    // StreamTransport
    void sendSampleBuffer(const ExtensionStream& stream,
                          const media::CMSampleBufferRef& sampleBuffer,
                          StreamDiscontinuityFlags discontinuity,
                          std::uint64_t hostTimeInNanoseconds) override;
    void consumeSampleBuffer(const ExtensionStream& stream, const ExtensionClientRef& client,
                             ConsumeCompletion completion) override;
    void scheduledOutputChanged(const ExtensionStream& stream,
                                const ExtensionScheduledOutput& output) override;

    // Stops serving: closes the socket and every connection (tests).
    void shutdown();

private:
    ProviderService(ExtensionProviderRef provider, std::string socketPath, UniqueFD listener);

    // Makes the parts that need the IO loop, the desktop nodes and a weak
    // reference to the service itself; before any stream has the service as
    // its transport.
    void makeParts();

    // Takes a connection whose first message waits in: its importer, its
    // watch, its place among the clients (none beyond the limit: its hello
    // is refused). IO thread.
    void adopt(wire::SocketServer::Greeted greeted);
    void onReadable(const std::shared_ptr<ServiceConnection>& connection);
    // ConnectionCloser
    void drop(const std::shared_ptr<ServiceConnection>& connection, const char* reason) override;
    void disconnect(const std::shared_ptr<ServiceConnection>& connection, const char* reason,
                    OSStatus tell = kNoErr) override;

    const ExtensionProviderRef provider_;
    const std::string socketPath_;
    const PublishedStreams streams_;
    Connections connections_;

    std::unique_ptr<ClientAdmission> admission_;
    std::unique_ptr<FeederNotices> notices_;
    std::unique_ptr<SinkIntake> intake_;
    std::unique_ptr<FrameFanOut> fanOut_;
    std::unique_ptr<RequestHandler> requests_;

    // Last: the IO thread stops before anything it uses goes away.
    std::unique_ptr<wire::IoLoop> loop_;
};

}  // namespace platform::cmio
