#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/cmio/extension/extension_client.h"
#include "platform/cmio/extension/extension_device.h"
#include "platform/cmio/extension/extension_stream_format.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/timer_source.h"
#include "platform/media/cm_time.h"
#include "platform/media/format_description.h"
#include "platform/media/pixel_buffer.h"
#include "platform/media/sample_buffer.h"

class StreamSource;
class SinkStream;

// The camera device: publishes one device with a source stream (what capture
// clients open) and a sink stream (what a feeder fills). While at least one
// capture client runs the source stream it sends a grey placeholder 30 times a
// second, unless a sink frame was forwarded less than half a second ago; while
// a feeder runs the sink stream it pulls the feeder's frames 90 times a second,
// retimes them to the host clock and sends them on to the capture clients.
//
// Thread rules: property callbacks answer on the caller's thread from constants;
// startSource/stopSource/startSink/stopSink hand their work to `queue` and return
// at once. Every mutable field below lives on `queue` and is touched only there.
// Always owned by a shared_ptr (timers and completions hold it).
class DeviceSource : public platform::cmio::ExtensionDeviceSource,
                     public std::enable_shared_from_this<DeviceSource> {
public:
    explicit DeviceSource(const std::string& localizedName);
    ~DeviceSource() override;
    DeviceSource(const DeviceSource&) = delete;
    DeviceSource& operator=(const DeviceSource&) = delete;

    const platform::cmio::ExtensionDeviceRef& device() const { return device_; }
    StreamSource& sourceStream() const { return *sourceStream_; }
    SinkStream& sinkStream() const { return *sinkStream_; }
    const platform::dispatch::QueueRef& queue() const { return queue_; }

    // ExtensionDeviceSource
    platform::cmio::PropertySet availableProperties() override;
    std::optional<platform::cmio::ExtensionDeviceProperties> devicePropertiesForProperties(
        const platform::cmio::PropertySet& properties, platform::foundation::Error* error) override;
    bool setDeviceProperties(const platform::cmio::ExtensionDeviceProperties& properties,
                             platform::foundation::Error* error) override;

    void startSource();
    void stopSource();
    void startSink(platform::cmio::ExtensionClientRef client);
    void stopSink();

    // Read on `queue` only (tests use queue()->sync).
    std::int64_t sourceClients() const { return sourceClients_; }
    bool hasTimer() const { return timer_ != nullptr; }
    bool hasSinkTimer() const { return sinkTimer_ != nullptr; }
    platform::media::CMTime lastSinkFrame() const { return lastSinkFrame_; }
    const std::optional<std::string>& lastSinkFailure() const { return lastSinkFailure_; }
    // How often the placeholder timer has fired, sending or not.
    std::uint64_t placeholderTicks() const { return placeholderTicks_; }

private:
    friend class DeviceSourceTestAccess;

    void placeholderTick();
    // Moves the placeholder timer's next deadline to the first tick of its grid
    // at which the half-second hold of the last sink frame is over; `now` is
    // the tick's host time in nanoseconds.
    void skipHeldPlaceholderTicks(std::uint64_t now);
    // The grey picture, made on first use; nullptr while it cannot be made.
    const platform::media::CVPixelBufferRef& placeholder();
    void consume(const platform::cmio::ExtensionClientRef& client);
    void consumeResult(platform::media::CMSampleBufferRef sampleBuffer, std::uint64_t sequence,
                       std::optional<std::string> failure);
    void forward(const platform::media::CMSampleBufferRef& sampleBuffer, std::uint64_t sequence);

    platform::cmio::ExtensionDeviceRef device_;
    std::unique_ptr<StreamSource> sourceStream_;
    std::unique_ptr<SinkStream> sinkStream_;
    const platform::dispatch::QueueRef queue_;
    platform::dispatch::TimerSourceRef timer_;
    // A deadline of the placeholder timer's grid (host nanoseconds): its first,
    // or the one it was last moved to.
    std::uint64_t placeholderGrid_ = 0;
    std::uint64_t placeholderTicks_ = 0;
    std::int64_t sourceClients_ = 0;
    platform::dispatch::TimerSourceRef sinkTimer_;
    std::optional<std::string> lastSinkFailure_;
    platform::media::CMTime lastSinkFrame_ = platform::media::kCMTimeInvalid;
    platform::media::CMVideoFormatDescriptionRef formatDescription_;
    platform::media::CVPixelBufferRef placeholder_;
};
