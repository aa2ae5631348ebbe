/*
 * Publishes the eligible source streams of a provider as PipeWire camera nodes and routes their
 * frames there. publish() walks every device's streams and keeps the source streams whose first
 * format is 8-bit bi-planar video-range 4:2:0. For each it builds a node description from device
 * and provider properties, then hands the descriptions, with a StreamStarter, to the publisher.
 * The starter keeps one client connected to the provider while any node streams, and starts or
 * stops single streams. sendSampleBuffer maps a stream back to its node by its position, which
 * follows the order of the descriptions.
 */
#include "platform/cmio/service/desktop_nodes.h"

#include <unistd.h>

#include "platform/log/log.h"

namespace platform::cmio {

namespace {

const log::Logger& desktopLog() {
    static const log::Logger logger("platform.cmio", "service");
    return logger;
}

// Starts and stops the source streams for the PipeWire consumers, as one
// client of the provider. Runs on the publisher's queue.
class StreamStarter final : public pipewire::CameraNodeDelegate {
public:
    // started_ is indexed by node, in parallel with streams_, which follows the order of the
    // descriptions given to the publisher.
    StreamStarter(ExtensionProviderRef provider, std::vector<ExtensionStreamRef> streams,
                  std::uint64_t clientID)
        : provider_(std::move(provider)),
          streams_(std::move(streams)),
          started_(streams_.size(), false),
          client_(std::make_shared<const ExtensionClient>(clientID, ::getpid(), ::getuid(),
                                                          "PipeWire")) {}

    void cameraNodeStartedStreaming(std::size_t node) override {
        ExtensionStreamSource* source = streams_[node]->source();
        foundation::Error error;
        // The client connects only for the first streaming node. If connecting fails the count
        // stays at zero, so the next node that starts tries again.
        if (connectedNodes_ == 0 && !provider_->source()->connectClient(client_, &error)) {
            desktopLog().error("the camera refused its PipeWire consumers: %s",
                               error.localizedDescription.c_str());
            return;
        }
        // Counted even when authorization or start fails below, so a later stopped call for this
        // node still balances the count.
        connectedNodes_ += 1;
        if (!source->authorizedToStartStreamForClient(client_)) {
            desktopLog().error("the camera did not allow PipeWire consumers to start %s",
                               streams_[node]->localizedName().c_str());
        } else if (!source->startStream(&error)) {
            desktopLog().error("%s did not start for PipeWire consumers: %s",
                               streams_[node]->localizedName().c_str(),
                               error.localizedDescription.c_str());
        } else {
            started_[node] = true;
        }
    }

    void cameraNodeStoppedStreaming(std::size_t node) override {
        foundation::Error error;
        // Only streams this starter actually started are stopped. The stop error is not examined.
        if (started_[node]) {
            started_[node] = false;
            streams_[node]->source()->stopStream(&error);
        }
        // The guard keeps the count from wrapping below zero on an unmatched stop. The last node
        // to stop disconnects the shared client.
        if (connectedNodes_ > 0 && --connectedNodes_ == 0) {
            provider_->source()->disconnectClient(client_);
        }
    }

private:
    const ExtensionProviderRef provider_;
    const std::vector<ExtensionStreamRef> streams_;
    std::vector<bool> started_;
    std::size_t connectedNodes_ = 0;
    const ExtensionClientRef client_;
};

std::string stringProperty(const std::optional<std::string>& value) {
    return value.value_or(std::string());
}

}  // namespace

std::unique_ptr<DesktopNodes> DesktopNodes::publish(const ExtensionProviderRef& provider,
                                                    std::uint64_t clientID) {
    std::vector<pipewire::CameraNodeDescription> descriptions;
    std::vector<ExtensionStreamRef> streams;
    foundation::Error error;
    const auto providerProperties = provider->source()->providerPropertiesForProperties(
        {kCMIOExtensionPropertyProviderManufacturer}, &error);
    for (const ExtensionDeviceRef& device : provider->devices()) {
        const auto deviceProperties = device->source()->devicePropertiesForProperties(
            {kCMIOExtensionPropertyDeviceModel}, &error);
        // position grows only for kept streams, so each device's node names are numbered 0, 1, …
        // over its eligible streams alone.
        std::size_t position = 0;
        for (const ExtensionStreamRef& stream : device->streams()) {
            if (stream->direction() != StreamDirection::source) {
                continue;
            }
            const auto formats = stream->source()->formats();
            if (formats.empty() || !formats.front()->formatDescription() ||
                formats.front()->formatDescription()->codecType() !=
                    media::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange) {
                continue;
            }
            const auto& format = *formats.front();
            // The rate is the inverse of the shortest frame duration: value 1 with timescale 30
            // gives numerator 30 and denominator 1. An invalid or non-positive duration leaves the
            // description's default rate.
            const media::CMTime frame = format.minFrameDuration();
            pipewire::CameraNodeDescription d;
            d.nodeName = pipewire::CameraNodeDescription::nodeNameFor(device->uniqueIdentifier(),
                                                                      position++);
            d.description = device->localizedName();
            d.nick = device->localizedName();
            d.model = deviceProperties ? stringProperty(deviceProperties->model()) : std::string();
            d.manufacturer = providerProperties ? stringProperty(providerProperties->manufacturer())
                                                : std::string();
            d.width = format.formatDescription()->dimensions().width;
            d.height = format.formatDescription()->dimensions().height;
            if (media::CMTimeIsValid(frame) && frame.value > 0) {
                d.frameRateNumerator = static_cast<std::uint32_t>(frame.timescale);
                d.frameRateDenominator = static_cast<std::uint32_t>(frame.value);
            }
            descriptions.push_back(std::move(d));
            streams.push_back(stream);
        }
    }
    // With no stream to carry, no publisher is created and the service runs without nodes.
    if (descriptions.empty()) {
        return nullptr;
    }
    auto starter = std::make_shared<StreamStarter>(provider, streams, clientID);
    auto publisher = pipewire::CameraNodePublisher::create(std::move(descriptions), starter);
    if (!publisher) {
        return nullptr;
    }
    std::unique_ptr<DesktopNodes> nodes(new DesktopNodes);
    for (const ExtensionStreamRef& stream : streams) {
        // Kept in the same order as the descriptions, so index i names node i. Only the addresses
        // are kept, for comparison in sendSampleBuffer.
        nodes->streams_.push_back(stream.get());
    }
    nodes->publisher_ = std::move(publisher);
    return nodes;
}

void DesktopNodes::start() {
    publisher_->start();
}

void DesktopNodes::sendSampleBuffer(const ExtensionStream& stream,
                                    const media::CMSampleBufferRef& sample) {
    // Linear search by address. A frame from a stream that has no node is ignored.
    for (std::size_t i = 0; i < streams_.size(); ++i) {
        if (streams_[i] == &stream) {
            publisher_->sendFrame(i, sample);
            return;
        }
    }
}

}  // namespace platform::cmio
