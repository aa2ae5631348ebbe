/*
 * Implements the camera device: the constructor builds one 30 fps format that both the source
 * stream and the sink stream share, and adds both streams to the device. The start and stop calls
 * only post work to the serial queue, and every mutable field is touched there. startSource counts
 * clients and arms a 1/30 s placeholder timer; startSink arms a 1/90 s poll that asks the feeder
 * for frames. Each consumed frame is retimed to the host clock and sent to the source stream when
 * it has clients. Its time goes into lastSinkFrame_, which makes placeholderTick send nothing and
 * push the placeholder timer past the half-second hold.
 */
#include "camera-extension/device_source.h"

#include <cmath>
#include <cstring>

#include "camera-extension/extension_logger.h"
#include "camera-extension/sink_stream.h"
#include "camera-extension/stream_source.h"
#include "platform/media/host_clock.h"
#include "shared/orvik_config.h"

namespace cmio = platform::cmio;
namespace dispatch = platform::dispatch;
namespace media = platform::media;
using platform::foundation::Error;

namespace {

// The placeholder cadence is 30 ticks a second, and the timer is allowed 2 ms of leeway.
constexpr double kPlaceholderInterval = 1.0 / 30.0;
constexpr double kPlaceholderLeeway = 0.002;
// Polling three times per 30 fps frame means a frame the feeder has ready is picked up within
// about 11 ms.
constexpr double kSinkPollInterval = 1.0 / 90.0;
constexpr double kSinkPollLeeway = 0.001;
// A forwarded sink frame keeps the placeholder off for this long.
constexpr double kSinkFrameHold = 0.5;

constexpr std::uint32_t kTransportTypeVirtual = media::fourCC("virt");

// Every sent frame gets a duration of 1/30 s, a presentation time of the given host time, and no
// decode time.
media::CMSampleTimingInfo frameTiming(const media::CMTime& now) {
    return media::CMSampleTimingInfo{media::CMTimeMake(1, 30), now, media::kCMTimeInvalid};
}

}  // namespace

DeviceSource::DeviceSource(const std::string& localizedName)
    : queue_(dispatch::Queue::create(std::string(kExtensionBundleIdentifier) + ".frames",
                                     dispatch::QoS::userInteractive)) {
    // The format description is made once and is reused by the stream format and by every
    // placeholder sample; without it there is nothing to publish, so the process aborts.
    const platform::OSStatus status =
        media::CMVideoFormatDescriptionCreate(OrvikConfig::pixelFormat, OrvikConfig::width,
                                              OrvikConfig::height, nullptr, &formatDescription_);
    if (status != platform::kNoErr || !formatDescription_) {
        std::abort();
    }

    // The device is given this object as its source, so its property queries land in
    // availableProperties and devicePropertiesForProperties below.
    device_ = std::make_shared<cmio::ExtensionDevice>(localizedName, OrvikConfig::deviceID(),
                                                      OrvikConfig::deviceID().uuidString(), this);

    const auto format = std::make_shared<const cmio::ExtensionStreamFormat>(
        formatDescription_, media::CMTimeMake(1, 30), media::CMTimeMake(1, 30), std::nullopt);

    // Both streams get the same single format and a reference back to this device.
    sourceStream_ = std::make_unique<StreamSource>(std::string(OrvikConfig::sourceStreamName),
                                                   OrvikConfig::sourceStreamID(), format, *this);
    sinkStream_ = std::make_unique<SinkStream>(std::string(OrvikConfig::sinkStreamName),
                                               OrvikConfig::sinkStreamID(), format, *this);

    Error error;
    // If adding the source stream fails, the sink stream is never added; either failure ends the
    // process with the platform's error text.
    if (!device_->addStream(sourceStream_->stream(), &error) ||
        !device_->addStream(sinkStream_->stream(), &error)) {
        fatalError("Failed to add stream: " + error.localizedDescription);
    }
}

DeviceSource::~DeviceSource() = default;

// Only the transport type and the model are advertised, and devicePropertiesForProperties fills in
// just the ones that were asked for.
cmio::PropertySet DeviceSource::availableProperties() {
    return {cmio::kCMIOExtensionPropertyDeviceTransportType,
            cmio::kCMIOExtensionPropertyDeviceModel};
}

std::optional<cmio::ExtensionDeviceProperties> DeviceSource::devicePropertiesForProperties(
    const cmio::PropertySet& properties, Error*) {
    auto answer = cmio::ExtensionDeviceProperties::initWithDictionary({});
    if (properties.count(cmio::kCMIOExtensionPropertyDeviceTransportType) != 0) {
        answer.setTransportType(kTransportTypeVirtual);
    }
    if (properties.count(cmio::kCMIOExtensionPropertyDeviceModel) != 0) {
        answer.setModel(std::string(OrvikConfig::deviceModel));
    }
    return answer;
}

// Any change is accepted but nothing is stored, so every value read back stays the constant one.
bool DeviceSource::setDeviceProperties(const cmio::ExtensionDeviceProperties&, Error*) {
    return true;
}

// ---- source side ----

void DeviceSource::startSource() {
    // The counter and the timer change only on queue_, so concurrent start calls are serialized; a
    // second client only raises the count and leaves the running timer alone.
    queue_->async([self = shared_from_this()] {
        self->sourceClients_ += 1;
        if (self->timer_) {
            return;
        }
        auto timer = dispatch::TimerSource::create(self->queue_, dispatch::kTimerStrict);
        const dispatch::DispatchTime start = dispatch::DispatchTime::now();
        // The first deadline fixes the 1/30 s grid that skipHeldPlaceholderTicks later steps
        // along.
        self->placeholderGrid_ = start.hostNanoseconds;
        timer->schedule(start, kPlaceholderInterval, kPlaceholderLeeway);
        // The handler holds a shared_ptr, so the device stays alive as long as the timer holds
        // this handler.
        timer->setEventHandler([owner = self] { owner->placeholderTick(); });
        timer->resume();
        self->timer_ = std::move(timer);
    });
}

void DeviceSource::stopSource() {
    queue_->async([self = shared_from_this()] {
        // The count has a floor of zero. Example: count 1 gives remaining 0, so the timer is
        // cancelled; an unmatched stop at count 0 gives remaining -1, stores 0, and also cancels
        // any timer.
        const std::int64_t remaining = self->sourceClients_ - 1;
        self->sourceClients_ = remaining < 0 ? 0 : remaining;
        if (remaining > 0) {
            return;
        }
        if (self->timer_) {
            self->timer_->cancel();
            self->timer_.reset();
        }
    });
}

void DeviceSource::placeholderTick() {
    const media::CMTime now = media::CMClockGetTime(media::CMClockGetHostTimeClock());
    const std::uint64_t nanoseconds = media::hostTimeNanoseconds(now);
    // The tick is counted before the hold check, so ticks that send nothing are counted too.
    placeholderTicks_ += 1;

    // lastSinkFrame_ stays invalid until the first sink frame arrives, so with no feeder the grey
    // picture goes out from the first tick.
    if (media::CMTimeIsValid(lastSinkFrame_) &&
        media::CMTimeGetSeconds(media::CMTimeSubtract(now, lastSinkFrame_)) < kSinkFrameHold) {
        skipHeldPlaceholderTicks(nanoseconds);
        return;
    }

    // If no picture could be made, the status becomes kNoImageBuffer, and the tick only logs.
    const media::CVPixelBufferRef& picture = placeholder();
    const media::CMSampleTimingInfo timing = frameTiming(now);
    media::CMSampleBufferRef sampleBuffer;
    const platform::OSStatus status =
        picture ? media::CMSampleBufferCreateForImageBuffer(
                      picture, true, nullptr, nullptr, formatDescription_, &timing, &sampleBuffer)
                : platform::status::kNoImageBuffer;
    if (status == platform::kNoErr && sampleBuffer) {
        sourceStream_->stream()->sendSampleBuffer(
            sampleBuffer, cmio::kCMIOExtensionStreamDiscontinuityFlagNone, nanoseconds);
        return;
    }
    logger().error("placeholder sample buffer failed");
}

void DeviceSource::skipHeldPlaceholderTicks(std::uint64_t now) {
    // Every tick before the hold ends would send nothing, and the hold can only
    // grow: while sink frames keep coming the timer wakes about twice a second
    // instead of 30 times, and the first placeholder still comes on the tick
    // of the usual 1/30 s grid at which the half second is over.
    if (!timer_) {
        return;
    }
    // The hold ends kSinkFrameHold after the last forwarded sink frame; for example, a frame at
    // host time 10.0 s holds until 10.5 s.
    const std::uint64_t holdEnds = media::hostTimeNanoseconds(lastSinkFrame_) +
                                   static_cast<std::uint64_t>(kSinkFrameHold * 1e9);
    const double interval = kPlaceholderInterval * 1e9;
    // If the hold ends no later than about the next regular tick, rescheduling gains nothing. The
    // second test also keeps holdEnds - placeholderGrid_ below from wrapping around.
    if (holdEnds <= now + static_cast<std::uint64_t>(interval) || holdEnds <= placeholderGrid_) {
        return;  // the next tick ends the hold anyway
    }
    // Example: for a gap of 510,000,000 ns between the grid and holdEnds, dividing by 33,333,333.3
    // gives 15.3, so ticks is 16. gridPoint(16) is grid + 533,333,333, which is the first grid
    // point at or after holdEnds.
    auto ticks = static_cast<std::uint64_t>(
        std::ceil(static_cast<double>(holdEnds - placeholderGrid_) / interval));
    auto gridPoint = [&](std::uint64_t k) {
        return placeholderGrid_ +
               static_cast<std::uint64_t>(std::llround(static_cast<double>(k) * interval));
    };
    // The loop catches the case where rounding in ceil or llround leaves the chosen grid point
    // just short of holdEnds.
    while (gridPoint(ticks) < holdEnds) {
        ++ticks;
    }
    placeholderGrid_ = gridPoint(ticks);
    // The new deadline is a point on the old grid and the interval is unchanged, so later ticks
    // stay on the original 1/30 s grid.
    timer_->schedule(dispatch::DispatchTime{placeholderGrid_}, kPlaceholderInterval,
                     kPlaceholderLeeway);
}

// Every tick shares one lazily made buffer; the returned reference points at placeholder_ itself.
const media::CVPixelBufferRef& DeviceSource::placeholder() {
    if (placeholder_) {
        return placeholder_;
    }
    // The pool is let go at once; the one buffer stays valid on its own. A pool
    // that cannot give a buffer leaves the picture absent: this tick sends
    // nothing and the next one tries again.
    media::CVPixelBufferRef buffer;
    {
        const media::CVPixelBufferPoolRef pool = OrvikConfig::makePixelBufferPool();
        if (media::CVPixelBufferPoolCreatePixelBuffer(pool, &buffer) != platform::kNoErr ||
            !buffer) {
            return placeholder_;
        }
    }
    // The base address is locked for CPU writes, and every plane is filled with 0x80 for
    // bytesPerRow × height bytes, so any row padding is written too.
    media::CVPixelBufferLockBaseAddress(buffer, 0);
    for (std::size_t plane = 0; plane < media::CVPixelBufferGetPlaneCount(buffer); ++plane) {
        std::memset(media::CVPixelBufferGetBaseAddressOfPlane(buffer, plane), 0x80,
                    media::CVPixelBufferGetBytesPerRowOfPlane(buffer, plane) *
                        media::CVPixelBufferGetHeightOfPlane(buffer, plane));
    }
    media::CVPixelBufferUnlockBaseAddress(buffer, 0);
    placeholder_ = std::move(buffer);
    return placeholder_;
}

// ---- sink side ----

void DeviceSource::startSink(cmio::ExtensionClientRef client) {
    // Starting the sink again replaces the poll: the old timer is cancelled before the new one is
    // stored, so only the latest client is polled.
    queue_->async([self = shared_from_this(), client = std::move(client)] {
        if (self->sinkTimer_) {
            self->sinkTimer_->cancel();
        }
        auto timer = dispatch::TimerSource::create(self->queue_, dispatch::kTimerStrict);
        timer->schedule(dispatch::DispatchTime::now(), kSinkPollInterval, kSinkPollLeeway);
        timer->setEventHandler([owner = self, client] { owner->consume(client); });
        timer->resume();
        self->sinkTimer_ = std::move(timer);
    });
}

void DeviceSource::stopSink() {
    queue_->async([self = shared_from_this()] {
        if (self->sinkTimer_) {
            self->sinkTimer_->cancel();
            self->sinkTimer_.reset();
        }
    });
}

void DeviceSource::consume(const cmio::ExtensionClientRef& client) {
    // Requests do not wait for each other; results are handled on the queue
    // in the order their completions arrive.
    std::weak_ptr<DeviceSource> weakSelf = weak_from_this();
    // Each poll issues a new request without waiting for the previous one, so several requests can
    // be pending at once.
    sinkStream_->stream()->consumeSampleBufferFromClient(
        client, [weakSelf](media::CMSampleBufferRef sampleBuffer, std::uint64_t sequence,
                           cmio::StreamDiscontinuityFlags, bool, std::optional<Error> error) {
            // The error text is copied here, on the completion's thread, so only a string crosses
            // over to the queue.
            std::optional<std::string> failure;
            if (error) {
                failure = error->localizedDescription;
            }
            // The weak pointer stops pending requests from keeping the device alive; a completion
            // that arrives after the device is gone is dropped.
            const std::shared_ptr<DeviceSource> self = weakSelf.lock();
            if (!self) {
                return;
            }
            self->queue_->async([self, sampleBuffer = std::move(sampleBuffer), sequence,
                                 failure = std::move(failure)]() mutable {
                self->consumeResult(std::move(sampleBuffer), sequence, std::move(failure));
            });
        });
}

void DeviceSource::consumeResult(media::CMSampleBufferRef sampleBuffer, std::uint64_t sequence,
                                 std::optional<std::string> failure) {
    if (sampleBuffer) {
        // A frame clears the remembered failure, so the next failure is logged again.
        lastSinkFailure_.reset();
        forward(sampleBuffer, sequence);
        return;
    }
    // Repeats of the same failure are logged once, and a result with neither a frame nor an error
    // does nothing. For example, the failures "A", "A", "B" log "A" and then "B".
    if (failure) {
        if (lastSinkFailure_ && *lastSinkFailure_ == *failure) {
            return;
        }
        lastSinkFailure_ = failure;
        logger().error("consumeSampleBuffer: {public}%s", failure->c_str());
    }
}

void DeviceSource::forward(const media::CMSampleBufferRef& sampleBuffer, std::uint64_t sequence) {
    const media::CMTime now = media::CMClockGetTime(media::CMClockGetHostTimeClock());
    const std::uint64_t nanoseconds = media::hostTimeNanoseconds(now);
    // This is set even when there are no source clients, so a feed alone holds the placeholder
    // off.
    lastSinkFrame_ = now;

    if (sourceClients_ > 0) {
        const media::CMSampleTimingInfo timing = frameTiming(now);
        media::CMSampleBufferRef retimed;
        const platform::OSStatus status =
            media::CMSampleBufferCreateCopyWithNewTiming(sampleBuffer, 1, &timing, &retimed);
        if (status == platform::kNoErr && retimed) {
            sourceStream_->stream()->sendSampleBuffer(
                retimed, cmio::kCMIOExtensionStreamDiscontinuityFlagNone, nanoseconds);
        } else {
            logger().error("retiming failed: %d", static_cast<int>(status));
        }
    }

    // The sink stream is told that the frame with this sequence was output at this host time, even
    // when no one is capturing.
    sinkStream_->stream()->notifyScheduledOutputChanged(
        cmio::ExtensionScheduledOutput(sequence, nanoseconds));
}
