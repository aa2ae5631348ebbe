#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/cmio/extension_properties.h"
#include "platform/cmio/hardware.h"
#include "platform/cmio/wire/buffer_exporter.h"
#include "platform/cmio/wire/buffer_importer.h"
#include "platform/cmio/wire/io_loop.h"
#include "platform/cmio/wire/message.h"
#include "platform/cmio/wire/seqpacket_socket.h"

namespace platform::cmio {

// The client library's connection to one running provider: the snapshot of its
// devices and streams, requests with their replies, frames arriving for source
// streams and consume requests for sink streams.
//
// Thread rules: request() and the stream calls are callable from any thread but
// the IO loop's; everything the provider sends is handled on the IO loop.
class ProviderConnection : public std::enable_shared_from_this<ProviderConnection> {
public:
    struct StreamInfo {
        std::uint32_t wireIndex = 0;
        std::string name;
        std::uint32_t direction = 0;
        media::CMTime frameDuration{};
        media::CMVideoFormatDescriptionRef format;  // the first format, if any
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

    // Connects, says hello and reads the device tree; nullptr on any failure.
    // `closed` runs once on the IO loop when the connection ends (the provider
    // quit or misbehaved).
    static std::shared_ptr<ProviderConnection> open(const std::string& socketPath,
                                                    wire::IoLoop& loop, ClosedHandler closed);
    ~ProviderConnection();

    const std::string& socketPath() const { return socketPath_; }
    const std::vector<DeviceInfo>& devices() const { return devices_; }
    bool isAlive() const { return alive_.load(); }
    void close();


    // Sends a request and waits for its reply (status + reader position after it).
    OSStatus request(wire::MessageWriter& writer, wire::Message* reply);
    OSStatus readProperties(wire::MessageType type, std::optional<std::uint32_t> index,
                            const PropertySet& keys, PropertyDictionary* out);

    OSStatus copyBufferQueue(std::uint32_t streamIndex, bool isSink, std::int32_t capacity,
                             CMIODeviceStreamQueueAlteredProc proc, void* refCon,
                             CMIOStreamID publicID, media::CMSimpleQueueRef* queue);
    OSStatus startStream(std::uint32_t streamIndex);
    OSStatus stopStream(std::uint32_t streamIndex);
    void setScheduledOutputHandler(std::uint32_t streamIndex, CMIOScheduledOutputHandler handler);
    CMIOStreamStatistics statistics(std::uint32_t streamIndex) const;

private:
    struct StreamState {
        media::CMSimpleQueueRef queue;
        bool isSink = false;
        CMIODeviceStreamQueueAlteredProc proc = nullptr;
        void* refCon = nullptr;
        CMIOStreamID publicID = 0;
        bool started = false;
        std::uint64_t sequence = 0;
        CMIOScheduledOutputHandler scheduledOutput;
        CMIOStreamStatistics statistics;
    };
    struct Pending {
        bool done = false;
        OSStatus status = kNoErr;
        wire::Message reply;
    };

    ProviderConnection(std::string socketPath, UniqueFD fd, wire::IoLoop& loop);
    void onReadable();
    bool handle(wire::Message& message);
    bool handleFrame(wire::Message& message);
    bool handleConsumeRequest(const wire::Message& message);
    void fail();
    bool isSourceStream(std::uint32_t index) const;
    const StreamInfo* streamInfo(std::uint32_t index) const;
    bool isSinkStream(std::uint32_t index) const;

    const std::string socketPath_;
    wire::SeqpacketSocket socket_;
    wire::IoLoop& loop_;
    std::atomic<bool> alive_{true};
    std::vector<DeviceInfo> devices_;  // set once by open()

    mutable std::mutex mutex_;
    std::condition_variable replied_;
    std::uint32_t nextRequestID_ = 1;
    std::map<std::uint32_t, std::shared_ptr<Pending>> pending_;
    std::map<std::uint32_t, StreamState> streams_;

    // IO loop only.
    std::unique_ptr<wire::BufferImporter> importer_;
    wire::BufferExporter exporter_{kMaxSinkHolds};
    bool watching_ = false;
    ClosedHandler closedHandler_;
};

}  // namespace platform::cmio
