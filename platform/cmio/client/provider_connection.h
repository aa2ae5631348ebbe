#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/cmio/client/hardware.h"
#include "platform/cmio/wire/buffer_exporter.h"
#include "platform/cmio/wire/buffer_importer.h"
#include "platform/cmio/wire/io_loop.h"
#include "platform/cmio/wire/message.h"
#include "platform/cmio/wire/messages.h"
#include "platform/cmio/wire/property_keys.h"
#include "platform/cmio/wire/property_values.h"
#include "platform/cmio/wire/seqpacket_socket.h"

namespace platform::cmio {

// The client library's connection to one running provider: the snapshot of its
// devices and streams, requests with their replies, frames arriving for source
// streams, and the buffers of sink queues.
//
// A sink queue sends each buffer to the provider as it is enqueued, on the
// enqueuing thread (no hop to the IO loop); the provider holds them in order
// and tells us when the camera took one, and only then does it leave the
// queue, so the queue's count is what the camera has not taken yet.
//
// Buffer traffic that needs no answer (releases of frames, forget notices, a
// sink queue's buffers) goes on the frame channel, a socket pair whose other
// end went to the provider with the hello: the provider reads it when it needs
// it, so none of it wakes the provider up.
//
// Thread rules: request() and the stream calls are callable from any thread but
// the IO loop's; everything the provider sends is handled on the IO loop; sink
// enqueues run on whatever thread enqueues.
class ProviderConnection : public std::enable_shared_from_this<ProviderConnection> {
public:
    struct StreamInfo {
        std::uint32_t wireIndex = 0;
        std::string name;
        wire::StreamDirection direction = wire::StreamDirection::source;
        media::CMTime frameDuration{};
        media::CMVideoFormatDescriptionRef format;  // the first format, if any
        // Buffers a feeder's queue holds (sink streams), as the provider
        // sent it with the device tree.
        std::int32_t sinkQueueCapacity = 0;
    };
    struct DeviceInfo {
        std::uint32_t wireIndex = 0;
        std::string name;
        std::string uniqueIdentifier;
        std::vector<StreamInfo> streams;
    };

    // Below the camera's limit of frames a client may hold (8): a client that
    // pauses drops new frames here instead of holding the camera's buffers
    // until the camera cuts it off.
    static constexpr std::int32_t kSourceQueueCapacity = 6;
    static constexpr std::size_t kMaxSinkHolds = 16;
    static constexpr std::size_t kMaxRegistered = 256;

    using ClosedHandler = std::function<void(const std::string& socketPath)>;

    // What the provider said when it refused us or ended the connection.
    struct Farewell {
        OSStatus status = kNoErr;
        std::string reason;  // the provider's words, control characters removed
    };

    // Connects, says hello and reads the device tree; nullptr on any failure,
    // and when the provider refused the hello, its answer in `refusal`.
    // `closed` runs once on the IO loop when the connection ends (the provider
    // quit or misbehaved). A connection that the provider closes before it
    // answers the hello, without a goodbye (it made room for a newer one while
    // shedding a flood of silent connections), is tried again a few times.
    static std::shared_ptr<ProviderConnection> open(const std::string& socketPath,
                                                    wire::IoLoop& loop, const ClosedHandler& closed,
                                                    Farewell* refusal = nullptr);
    ~ProviderConnection();

    const std::string& socketPath() const { return socketPath_; }
    const std::vector<DeviceInfo>& devices() const { return devices_; }
    bool isAlive() const { return alive_.load(); }
    void close();
    // The provider's goodbye, if it sent one before ending the connection.
    std::optional<Farewell> goodbye() const;

    // Sends a request and waits for its reply (status + reader position after it).
    OSStatus request(wire::MessageWriter& writer, wire::Message* reply);
    // Asks for properties of the provider (no index), a device or a stream.
    OSStatus readProperties(wire::MessageType type, std::optional<std::uint32_t> index,
                            const wire::PropertyKeys& keys, wire::PropertyValues* out);

    OSStatus copyBufferQueue(std::uint32_t streamIndex, bool isSink, std::int32_t capacity,
                             CMIODeviceStreamQueueAlteredProc proc, void* refCon,
                             CMIOStreamID publicID, media::CMSimpleQueueRef* queue);
    OSStatus startStream(std::uint32_t streamIndex);
    OSStatus stopStream(std::uint32_t streamIndex);
    void setScheduledOutputHandler(std::uint32_t streamIndex, CMIOScheduledOutputHandler handler);
    CMIOStreamStatistics statistics(std::uint32_t streamIndex) const;

    // A sink queue's intake (called under that queue's lock).
    OSStatus sinkEnqueue(std::uint32_t streamIndex, const media::CMSampleBufferRef& sample);
    void sinkWithdraw(std::uint32_t streamIndex, const media::CMSampleBufferRef& sample);

private:
    struct StreamState {
        media::CMSimpleQueueRef queue;
        bool isSink = false;
        CMIODeviceStreamQueueAlteredProc proc = nullptr;
        void* refCon = nullptr;
        CMIOStreamID publicID = 0;
        bool started = false;
        CMIOScheduledOutputHandler scheduledOutput;
        CMIOStreamStatistics statistics;
    };
    struct Pending {
        bool done = false;
        OSStatus status = kNoErr;
        wire::Message reply;
    };

    ProviderConnection(std::string socketPath, UniqueFD fd, UniqueFD frameChannel,
                       wire::IoLoop& loop);
    // One attempt of open(); *unanswered tells that the hello got neither an
    // answer nor a goodbye.
    static std::shared_ptr<ProviderConnection> openOnce(const std::string& socketPath,
                                                        wire::IoLoop& loop, ClosedHandler closed,
                                                        Farewell* refusal, bool* unanswered);
    // Sends one buffer message on the frame channel. When the channel has no
    // room, asks the provider to read it and waits up to a second for room.
    wire::IoResult sendBufferMessage(const wire::MessageWriter& writer) const;
    void onReadable();
    bool handle(wire::Message& message);
    bool handleFrame(wire::Message& message);
    bool handleSinkConsumed(const wire::Message& message);
    void fail();
    const StreamInfo* streamInfo(std::uint32_t index) const;
    bool isSinkStream(std::uint32_t index) const;

    const std::string socketPath_;
    wire::SeqpacketSocket socket_;
    const wire::SeqpacketSocket frameChannel_;
    wire::IoLoop& loop_;
    std::atomic<bool> alive_{true};
    std::vector<DeviceInfo> devices_;  // set once by open()

    mutable std::mutex mutex_;
    std::condition_variable replied_;
    std::uint32_t nextRequestID_ = 1;
    std::map<std::uint32_t, std::shared_ptr<Pending>> pending_;
    std::map<std::uint32_t, StreamState> streams_;
    std::optional<Farewell> goodbye_;

    // Sink buffers lent to the provider: enqueuing threads and the IO loop.
    std::mutex sinkMutex_;
    wire::BufferExporter exporter_{kMaxSinkHolds};

    // IO loop only.
    std::unique_ptr<wire::BufferImporter> importer_;
    bool watching_ = false;
    ClosedHandler closedHandler_;
};

}  // namespace platform::cmio
