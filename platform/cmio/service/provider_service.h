#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/cmio/extension/extension_provider.h"
#include "platform/cmio/extension/extension_stream.h"
#include "platform/cmio/wire/device_tree_codec.h"
#include "platform/cmio/wire/io_loop.h"
#include "platform/cmio/wire/message.h"
#include "platform/media/status.h"
#include "platform/media/unique_fd.h"

namespace platform::cmio {

class DesktopNodes;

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
// end or stall the service. A connection must say hello within
// kHelloDeadline; those that have not yet are limited apart from the clients
// (the oldest gives way to a new one), so silent connections never take the
// room of working clients. A client refused for lack of room hears why in the
// reply to its hello; one dropped for not reading gets a goodbye that says so. Frames go out
// without blocking: a client that cannot keep up loses frames (counted), and one that holds too
// many buffers gets none until it gives some back.
//
// Thread rules: one IO thread of its own answers clients and calls the
// provider's, device's and streams' sources; sendSampleBuffer and consume
// requests come from the extension's queues and are served on the calling
// thread. Callable from any thread.
class ProviderService : public StreamTransport,
                        public std::enable_shared_from_this<ProviderService> {
public:
    struct Statistics {
        std::uint64_t framesSent = 0;      // frame messages delivered, all clients
        std::uint64_t framesDropped = 0;   // frames a client could not take
        std::uint64_t clientsRefused = 0;  // wrong uid, or too many clients
        std::uint64_t clientsDropped = 0;  // protocol errors or not reading
        std::uint64_t clientsConnected = 0;
        std::uint64_t fdsSent = 0;  // buffer registrations (each one fd)
    };

    // Limits for each client.
    static constexpr std::size_t kMaxHoldsPerClient = 8;
    static constexpr std::size_t kMaxRegisteredPerClient = 64;
    // Scheduled-output records kept per sink stream (consumed, not yet announced).
    static constexpr std::size_t kMaxUnannounced = 64;
    static constexpr std::uint32_t kMaxConsecutiveDrops = 90;
    static constexpr std::size_t kMaxClients = 64;  // that said hello
    static constexpr std::size_t kMaxWaitingForHello = 16;
    static constexpr std::chrono::milliseconds kHelloDeadline{2000};

    ~ProviderService() override;

    // With publishDesktopNodes, the source streams are also PipeWire camera
    // nodes (platform/pipewire) whenever a PipeWire daemon is reachable.
    static OSStatus start(const ExtensionProviderRef& provider, const std::string& socketPath,
                          std::shared_ptr<ProviderService>* out, bool publishDesktopNodes = false);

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
    struct Connection;
    struct PublishedStream {
        ExtensionStreamRef stream;
        std::uint32_t deviceIndex;
    };

    ProviderService(ExtensionProviderRef provider, std::string socketPath, UniqueFD listener);

    void onAccept();
    void onReadable(const std::shared_ptr<Connection>& connection);
    bool handleMessage(const std::shared_ptr<Connection>& connection, wire::Message& message);
    // Takes the frame channel a hello came with; false if it is not one.
    bool openFrameChannel(const std::shared_ptr<Connection>& connection, UniqueFD fd);
    // releaseBuffer, forgetBuffer, sinkEnqueue, sinkWithdraw: from the frame
    // channel or the connection. Under drainMutex_. False: a protocol error.
    bool handleBufferMessage(const std::shared_ptr<Connection>& connection, wire::Message& message);
    // Reads every frame channel that has something (a bounded number of
    // messages each). Any thread; takes drainMutex_, then mutex_.
    void drainFrameChannels();
    void drainFrameChannel(
        const std::shared_ptr<Connection>& connection,
        std::vector<std::pair<std::shared_ptr<Connection>, const char*>>* broken);
    // The IO thread reads the frame channels itself exactly while no client
    // runs a stream (then nothing else would). IO thread.
    void updateFrameChannelWatch();
    // Notices for a feeder (sinkConsumed, scheduledOutput) wait with the
    // connection until sendNoticesAtEndOfRound, which sends them at the end of
    // the calling queue's round, with the others of that round in one send
    // (at once when the caller runs no queue; false when that failed).
    void holdNotice(const std::shared_ptr<Connection>& connection, wire::MessageWriter& notice);
    bool sendNoticesAtEndOfRound(const std::shared_ptr<Connection>& connection);
    void flushNotices(const std::shared_ptr<Connection>& connection);
    // A buffer given back by every holder: kept among the connection's
    // notices when they go out in rounds (true), else for the caller to send.
    // Any thread, also under mutex_.
    bool holdReturn(const std::shared_ptr<Connection>& connection, wire::MessageWriter& release);
    // Sends the returns that waited too long for a frame's notices.
    void sendOverdueReturns();
    // With `tell` (a status), the peer first gets a goodbye with it and `reason`.
    void disconnect(const std::shared_ptr<Connection>& connection, const char* reason,
                    OSStatus tell = kNoErr);
    // Closes the connections whose hello is overdue; re-arms helloTimer_.
    void onHelloTimer();
    void armHelloTimer();
    int streamIndexOf(const ExtensionStream& stream) const;
    // The devices and streams as getDevices answers them.
    wire::DeviceTree deviceTree() const;
    bool isSink(std::uint32_t index) const;
    // A feeder stopped the sink stream or went away: the source hears of it
    // only when that feeder was the one it polled, and then polls the feeder
    // that started before it and still runs, if any. IO thread.
    void feederLeft(std::uint32_t index, std::uint64_t clientID);

    const ExtensionProviderRef provider_;
    const std::string socketPath_;
    UniqueFD listener_;
    UniqueFD reserveFd_;   // given up to refuse a client when fds run out
    UniqueFD helloTimer_;  // timerfd: the next hello deadline (IO thread)
    std::vector<ExtensionDeviceRef> devices_;
    std::vector<PublishedStream> streams_;
    // The first format of each stream: what a buffer arriving for it must be.
    std::vector<media::CMVideoFormatDescriptionRef> expectedFormats_;
    // Buffers held per feeder of each stream (0 for source streams).
    std::vector<std::size_t> sinkCapacities_;

    // Frame channels of every connection; nobody sleeps on it, it only tells
    // which have something to read.
    UniqueFD frameChannels_;
    bool watchingFrameChannels_ = false;  // IO thread
    // Serialises reading frame channels and every use of a Connection's
    // importer. Taken before mutex_, never under it.
    std::mutex drainMutex_;
    // steady_clock time of the last read of the frame channels (any thread).
    std::atomic<std::int64_t> lastDrain_{0};

    mutable std::mutex mutex_;  // guards connections_ and every Connection's send state
    std::map<std::uint64_t, std::shared_ptr<Connection>> connections_;
    // Per sink stream: (sequence number, client) of buffers consumed and not
    // yet announced as output, oldest first.
    std::map<std::uint32_t, std::deque<std::pair<std::uint64_t, std::uint64_t>>>
        deliveredSequences_;
    // Per sink stream: the clients that run it, in the order they started it;
    // the last one is the feeder the stream's source polls.
    std::map<std::uint32_t, std::vector<std::uint64_t>> feeders_;
    std::uint64_t nextClientID_ = 1;
    Statistics statistics_;

    // The source streams as PipeWire camera nodes; empty without PipeWire.
    // Set before the service runs; read-only until shutdown.
    std::unique_ptr<DesktopNodes> desktopNodes_;

    // Last: the IO thread stops before anything it uses goes away.
    std::unique_ptr<wire::IoLoop> loop_;
};

}  // namespace platform::cmio
