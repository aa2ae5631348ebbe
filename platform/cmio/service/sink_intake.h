#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/cmio/extension/extension_client.h"
#include "platform/cmio/extension/extension_stream.h"
#include "platform/cmio/wire/io_loop.h"
#include "platform/cmio/wire/message.h"
#include "platform/dispatch/event_loop.h"
#include "platform/media/format_description.h"
#include "platform/media/sample_buffer.h"
#include "platform/media/unique_fd.h"

namespace platform::cmio {

class ConnectionCloser;
class Connections;
class FeederNotices;
class PublishedStreams;
struct ServiceConnection;

// Where the feeders' buffers come in and the camera takes them: the frame
// channels, the feeders of each sink stream and their queues, the consume,
// and the feeder hand-over.
//
// A feeder's client library sends each buffer as it is enqueued (on its
// frame channel, or on the connection). They wait here per feeder and sink
// stream, in order, at most the stream's capacity; a consume answers from
// there at once. The frame channels (also where clients send their buffer
// releases) are read where the answer needs them: at every consume and every
// frame sent, on the extension's queue; and on the IO thread while no
// client runs any stream. Each channel is a watch on a dispatch::EventLoop
// of their own that nobody sleeps on: a read runs its ready watches (one
// epoll_wait, then one batch of reads for each channel that has something;
// EventLoop::runReadyWatches), under the drain lock, on whichever thread
// reads, which stays on its own loop; the IO thread watches
// that loop's epoll fd.
//
// Feeder hand-over: a sink stream is fed by one client at a time, the one
// that started it most recently and still runs it. When that one stops or
// goes, the one that started before it takes over (its source hears a start
// after an authorization); the source hears a stop only when none is left.
//
// Thread rules: callable from any thread but where a method says otherwise.
// The drain lock (Connections::drainMutex()) serialises reading the frame
// channels and every use of a connection's importer; the queues and the
// feeders are under the service's lock (connections.h has the order).
class SinkIntake {
public:
    // Messages read from one frame channel per drain: a flooding client
    // cannot hold up a poll; the rest waits for the next one.
    static constexpr int kMaxFrameChannelReads = 32;

    // `notices` carries what goes back to the feeders; `loop` is the
    // service's IO thread; `closer` ends the connections that break the
    // protocol (while it is gone, nothing is read).
    SinkIntake(Connections& connections, const PublishedStreams& streams, FeederNotices& notices,
               wire::IoLoop& loop, std::weak_ptr<ConnectionCloser> closer);
    ~SinkIntake();

    // Buffers a feeder's queue holds for stream `index` (0: a source stream).
    std::size_t capacity(std::uint32_t index) const { return capacities_[index]; }

    // Takes the frame channel a hello came with; false if it is not one.
    bool openFrameChannel(const std::shared_ptr<ServiceConnection>& connection, UniqueFD fd);
    // The connection ends: its frame channel is read no more. IO thread.
    void closeFrameChannel(const ServiceConnection& connection);
    // The IO thread reads the frame channels itself exactly while no client
    // runs a stream (then nothing else would). IO thread; a no-op elsewhere.
    void updateWatch();
    void stopWatching();  // IO thread

    // releaseBuffer, forgetBuffer, sinkEnqueue, sinkWithdraw that came on the
    // connection. False: a protocol error.
    bool handleBufferMessage(const std::shared_ptr<ServiceConnection>& connection,
                             wire::Message& message);
    // The client asked that its frame channel be read now.
    void readFrameChannel(const std::shared_ptr<ServiceConnection>& connection);
    // Reads every frame channel that has something (a bounded number of
    // messages each).
    void drainFrameChannels();

    // Reads them unless that was just done: a frame sent right after a
    // consume's read (a forwarded one) finds nothing new.
    void drainUnlessFresh();

    // The camera polls sink stream `index` (-1: not a published stream) for
    // `client`'s next buffer; answered on the calling thread.
    void consume(int index, const ExtensionClientRef& client, const ConsumeCompletion& completion);

    // A client started sink stream `index` and its source accepted it: it is
    // now the feeder polled. IO thread.
    void feederStarted(std::uint32_t index, std::uint64_t clientID);
    // A feeder stopped sink stream `index` or went away: the source hears of
    // it only when that feeder was the one it polled, and then polls the
    // feeder that started before it and still runs, if any. IO thread.
    void feederLeft(std::uint32_t index, std::uint64_t clientID);
    // The same for a feeder that asked to stop: an ordinary end, so a poll
    // for it that was on its way finds nothing, and no failure. IO thread.
    void feederStopped(std::uint32_t index, std::uint64_t clientID);

    // What one feeder enqueued and the camera has not taken yet, oldest
    // first; a refused buffer waits its turn as its refusal.
    struct HeldBuffer {
        media::CMSampleBufferRef sample;
        std::uint64_t bufferID = 0;  // the feeder's id
        std::string refusal;
    };
    using FeederQueues = std::map<std::uint32_t, std::deque<HeldBuffer>>;
    // Under the service's lock: takes a closing client's queues away, to be
    // let go after the lock.
    FeederQueues takeQueues(std::uint64_t clientID);

private:
    using Broken = std::vector<std::pair<std::shared_ptr<ServiceConnection>, const char*>>;

    // Under the drain lock.
    bool handleLocked(const std::shared_ptr<ServiceConnection>& connection, wire::Message& message);
    void drainFrameChannel(const std::shared_ptr<ServiceConnection>& connection, Broken* broken);
    // A channel's watch fired in a round of drainFrameChannels().
    void onChannelReady(const std::shared_ptr<ServiceConnection>& connection);
    void disconnectBroken(const Broken& broken);

    Connections& connections_;
    const PublishedStreams& streams_;
    FeederNotices& notices_;
    wire::IoLoop& loop_;
    const std::weak_ptr<ConnectionCloser> closer_;
    // The first format of each stream: what a buffer arriving for it must be.
    std::vector<media::CMVideoFormatDescriptionRef> expectedFormats_;
    // Buffers held per feeder of each stream (0 for source streams).
    std::vector<std::size_t> capacities_;

    // A watch for the frame channel of every connection; nobody sleeps on
    // it: drainFrameChannels() runs its ready watches, under the drain lock.
    const std::shared_ptr<dispatch::EventLoop> frameChannels_;
    bool watching_ = false;  // IO thread
    // Under the drain lock, during a drain: where the channels' watches put
    // the connections to end.
    Broken* broken_ = nullptr;
    // steady_clock time of the last read of the frame channels (any thread).
    std::atomic<std::int64_t> lastDrain_{0};

    // Under the service's lock.
    struct Feeder {
        FeederQueues queues;
        std::map<std::uint32_t, std::uint64_t> sequences;  // last given, per stream
    };
    std::map<std::uint64_t, Feeder> feederState_;  // by client id
    // Per sink stream: the clients that run it, in the order they started it;
    // the last one is the feeder the stream's source polls.
    std::map<std::uint32_t, std::vector<std::uint64_t>> feeders_;
    // Per sink stream: the last clients that stopped running it by asking,
    // newest last. The source hears of a stop after the service, so a poll
    // for such a client may still come: it finds nothing, and no failure.
    std::map<std::uint32_t, std::deque<std::uint64_t>> departed_;
};

}  // namespace platform::cmio
