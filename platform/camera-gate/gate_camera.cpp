#include "platform/camera-gate/gate_camera.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "platform/cmio/client/object_properties.h"
#include "platform/log/log.h"
#include "platform/media/format_description.h"

namespace platform::gate {

namespace {

const log::Logger& gateLog() {
    static const log::Logger logger("platform.gate", "gate");
    return logger;
}

// Largest picture a node is made for: what a camera may send is the camera's
// business, but PipeWire buffers are sized from it.
constexpr std::int32_t kMaxSide = 8192;
// Node properties come from the camera: one line of printable text, short.
constexpr std::size_t kMaxText = 128;

std::string printable(std::string text) {
    if (text.size() > kMaxText) {
        text.resize(kMaxText);
    }
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            c = ' ';
        }
    }
    return text;
}

// A string property of the camera's, as one line of printable text; empty
// when it does not answer.
std::string textProperty(cmio::CMIOObjectID object, cmio::CMIOObjectPropertySelector selector) {
    return printable(cmio::readString(object, selector).value_or(""));
}

template <typename T>
bool valueProperty(cmio::CMIOObjectID object, cmio::CMIOObjectPropertySelector selector, T* out) {
    const cmio::CMIOObjectPropertyAddress address{selector, cmio::kCMIOObjectPropertyScopeGlobal,
                                                  cmio::kCMIOObjectPropertyElementMain};
    std::uint32_t used = 0;
    return cmio::CMIOObjectGetPropertyData(object, &address, 0, nullptr, sizeof(T), &used, out) ==
               kNoErr &&
           used == sizeof(T);
}

// Where the client library's queue callbacks find the node a stream's frames
// go to. A callback may still run once after its stream stopped, so it gets
// a token, never a pointer: a token whose camera went finds nothing.
class FrameRoutes {
public:
    static FrameRoutes& instance() {
        static auto* routes = new FrameRoutes;  // callbacks may run until the process ends
        return *routes;
    }

    std::uint64_t add(pipewire::CameraNodePublisher* publisher, std::size_t node) {
        std::lock_guard lock(mutex_);
        routes_[next_] = Route{publisher, node, {}};
        return next_++;
    }
    void setQueue(std::uint64_t token, const media::CMSimpleQueueRef& queue) {
        std::lock_guard lock(mutex_);
        if (const auto it = routes_.find(token); it != routes_.end()) {
            it->second.queue = queue;
        }
    }
    void remove(std::uint64_t token) {
        media::CMSimpleQueueRef queue;  // released after the lock
        std::lock_guard lock(mutex_);
        if (const auto it = routes_.find(token); it != routes_.end()) {
            queue = std::move(it->second.queue);
            routes_.erase(it);
        }
    }

    // On the client library's thread, after each frame that landed in the
    // stream's queue: everything queued goes to the node (which keeps the
    // newest). sendFrame never blocks, so holding the lock is short.
    static void framesArrived(cmio::CMIOStreamID, void*, void* refCon) {
        const auto token = reinterpret_cast<std::uintptr_t>(refCon);
        FrameRoutes& routes = instance();
        std::lock_guard lock(routes.mutex_);
        const auto it = routes.routes_.find(token);
        if (it == routes.routes_.end() || !it->second.queue) {
            return;
        }
        while (media::CMSampleBufferRef sample = it->second.queue->dequeue()) {
            it->second.publisher->sendFrame(it->second.node, sample);
        }
    }

private:
    struct Route {
        pipewire::CameraNodePublisher* publisher = nullptr;
        std::size_t node = 0;
        media::CMSimpleQueueRef queue;
    };
    std::mutex mutex_;
    std::map<std::uint64_t, Route> routes_;
    std::uint64_t next_ = 1;
};

// Starts and stops the camera's source streams for the PipeWire consumers,
// as one capture client of the camera. Runs on the publisher's queue.
class StreamStarter final : public pipewire::CameraNodeDelegate {
public:
    StreamStarter(std::string camera, cmio::CMIODeviceID device,
                  std::vector<cmio::CMIOStreamID> streams)
        : camera_(std::move(camera)), device_(device), streams_(std::move(streams)) {}

    void setRoutes(std::vector<std::uint64_t> routes) { routes_ = std::move(routes); }

    void cameraNodeStartedStreaming(std::size_t node) override {
        media::CMSimpleQueueRef queue;
        // The token rides in the callback's pointer-sized argument; it is
        // never dereferenced.
        void* token = reinterpret_cast<void*>(  // NOLINT(performance-no-int-to-ptr)
            static_cast<std::uintptr_t>(routes_[node]));
        OSStatus status = cmio::CMIOStreamCopyBufferQueue(
            streams_[node], &FrameRoutes::framesArrived, token, &queue);
        if (status == kNoErr) {
            FrameRoutes::instance().setQueue(routes_[node], queue);
            status = cmio::CMIODeviceStartStream(device_, streams_[node]);
        }
        if (status != kNoErr) {
            gateLog().error("the camera %s did not start its stream for PipeWire consumers: %s",
                            camera_.c_str(), statusText(status));
        }
    }

    void cameraNodeStoppedStreaming(std::size_t node) override {
        const OSStatus status = cmio::CMIODeviceStopStream(device_, streams_[node]);
        if (status != kNoErr && status != status::kNotConnected) {
            gateLog().error("the camera %s did not stop its stream: %s", camera_.c_str(),
                            statusText(status));
        }
    }

private:
    const std::string camera_;
    const cmio::CMIODeviceID device_;
    const std::vector<cmio::CMIOStreamID> streams_;
    std::vector<std::uint64_t> routes_;
};

}  // namespace

std::unique_ptr<GateCamera> GateCamera::open(cmio::CMIODeviceID device,
                                             const std::vector<std::string>& takenNodeNames) {
    const std::string uniqueID = textProperty(device, cmio::kCMIODevicePropertyDeviceUID);
    const std::string name = textProperty(device, cmio::kCMIOObjectPropertyName);
    const std::string model = textProperty(device, cmio::kCMIODevicePropertyModelUID);
    const std::string manufacturer = textProperty(device, cmio::kCMIOObjectPropertyManufacturer);
    if (uniqueID.empty()) {
        return nullptr;  // gone already, or not answering
    }
    std::vector<pipewire::CameraNodeDescription> descriptions;
    std::vector<cmio::CMIOStreamID> streams;
    std::size_t position = 0;
    for (const cmio::CMIOStreamID stream :
         cmio::readIDs(device, cmio::kCMIODevicePropertyStreams)) {
        media::CMVideoFormatDescriptionRef format;
        if (cmio::readNumber(stream, cmio::kCMIOStreamPropertyDirection) != 0u ||
            cmio::CMIOStreamCopyFormatDescription(stream, &format) != kNoErr ||
            format->codecType() != media::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange) {
            continue;
        }
        pipewire::CameraNodeDescription d;
        d.nodeName = pipewire::CameraNodeDescription::nodeNameFor(uniqueID, position++);
        const auto size = format->dimensions();
        if (size.width < 2 || size.height < 2 || size.width > kMaxSide || size.height > kMaxSide) {
            gateLog().error("camera %s: a %dx%d stream is not published", name.c_str(),
                            static_cast<int>(size.width), static_cast<int>(size.height));
            continue;
        }
        if (std::find(takenNodeNames.begin(), takenNodeNames.end(), d.nodeName) !=
            takenNodeNames.end()) {
            gateLog().error(
                "camera %s: the node %s belongs to another camera already; not published",
                name.c_str(), d.nodeName.c_str());
            continue;
        }
        d.description = name;
        d.nick = name;
        d.model = model;
        d.manufacturer = manufacturer;
        d.width = size.width;
        d.height = size.height;
        media::CMTime frame{};
        // A rate the camera states, within what a camera can mean (1 to
        // 1000 fps); otherwise the nodes' default.
        if (valueProperty(stream, cmio::kCMIOStreamPropertyFrameDuration, &frame) &&
            media::CMTimeIsValid(frame) && frame.value > 0 && frame.timescale > 0 &&
            frame.value <= std::int64_t{1} << 31 && frame.timescale <= 1000 * frame.value &&
            frame.timescale >= frame.value) {
            d.frameRateNumerator = static_cast<std::uint32_t>(frame.timescale);
            d.frameRateDenominator = static_cast<std::uint32_t>(frame.value);
        }
        descriptions.push_back(std::move(d));
        streams.push_back(stream);
    }
    if (descriptions.empty()) {
        gateLog().info("camera %s has no source stream PipeWire nodes can carry", name.c_str());
        return nullptr;
    }
    std::unique_ptr<GateCamera> camera(new GateCamera);
    camera->name_ = name;
    for (const auto& d : descriptions) {
        camera->nodeNames_.push_back(d.nodeName);
    }
    auto starter = std::make_shared<StreamStarter>(name, device, std::move(streams));
    camera->publisher_ = pipewire::CameraNodePublisher::create(std::move(descriptions), starter);
    if (!camera->publisher_) {
        return nullptr;
    }
    for (std::size_t node = 0; node < camera->nodeNames_.size(); ++node) {
        camera->routes_.push_back(FrameRoutes::instance().add(camera->publisher_.get(), node));
    }
    starter->setRoutes(camera->routes_);
    camera->publisher_->start();
    gateLog().info("camera %s: %zu node%s to publish", name.c_str(), camera->nodeNames_.size(),
                   camera->nodeNames_.size() == 1 ? "" : "s");
    return camera;
}

GateCamera::~GateCamera() {
    // No frame reaches the publisher once its routes are gone.
    for (const std::uint64_t token : routes_) {
        FrameRoutes::instance().remove(token);
    }
    publisher_.reset();  // its nodes go; streaming ones stop the camera's stream
}

}  // namespace platform::gate
