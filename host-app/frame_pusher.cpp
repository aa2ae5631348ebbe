/*
 * Runs the pusher on its dispatch queue `frames_`: start() and stop() only post work there,
 * begin() connects and arms a repeating timer, and each tick calls pushFrame(). connectSink()
 * finds the camera and its sink stream, copies the stream's buffer queue and starts the stream.
 * The queue and device stay in sinkQueue_ and sinkDevice_ across stop(), so a later start() reuses
 * them unless the device no longer reads as alive. An enqueue answered with kNotConnected drops
 * the whole connection through cameraGone().
 */
#include "host-app/frame_pusher.h"

#include <optional>

#include "host-app/test_pattern.h"
#include "platform/cmio/client/camera_directory.h"
#include "shared/orvik_config.h"

namespace cmio = platform::cmio;
namespace dispatch = platform::dispatch;
namespace media = platform::media;

namespace {

// A tick every 1/30 s, about 33.3 ms, and the timer may fire up to 2 ms late.
constexpr double kPushInterval = 1.0 / 30.0;
constexpr double kPushLeeway = 0.002;

cmio::CMIOObjectPropertyAddress globalAddress(cmio::CMIOObjectPropertySelector selector) {
    return cmio::CMIOObjectPropertyAddress{selector, cmio::kCMIOObjectPropertyScopeGlobal,
                                           cmio::kCMIOObjectPropertyElementMain};
}

// False when the device's provider has ended (or the device is unknown).
bool deviceIsAlive(cmio::CMIODeviceID device) {
    const cmio::CMIOObjectPropertyAddress address =
        globalAddress(cmio::kCMIODevicePropertyDeviceIsAlive);
    std::uint32_t alive = 0;
    std::uint32_t used = 0;
    // True only when the read succeeds and reads back a nonzero value, so a failed read counts as
    // a dead device.
    return cmio::CMIOObjectGetPropertyData(device, &address, 0, nullptr, sizeof alive, &used,
                                           &alive) == platform::kNoErr &&
           alive != 0;
}

}  // namespace

FramePusher::FramePusher(Report report, Hooks hooks)
    : report_(std::move(report)),
      hooks_(std::move(hooks)),
      frames_(dispatch::Queue::create(std::string(ORVIK_APP_BUNDLE_ID) + ".push",
                                      dispatch::QoS::userInteractive)) {}

FramePusher::~FramePusher() {
    // The event handler holds the pusher only weakly, so cancelling here is what stops ticks that
    // no pusher is left to serve.
    if (timer_) {
        timer_->cancel();
    }
}

void FramePusher::start() {
    // The task captures a shared_ptr, so the pusher lives until begin() has run even if the owner
    // lets go at once; shared_from_this needs an owning shared_ptr to exist.
    frames_->async([self = shared_from_this()] { self->begin(); });
}

void FramePusher::stop() {
    // Only the timer goes: sinkQueue_ and sinkDevice_ stay, so the next start() skips the lookup.
    // Running{false} is reported even when nothing was running.
    frames_->async([self = shared_from_this()] {
        if (self->timer_) {
            self->timer_->cancel();
        }
        self->timer_.reset();
        self->report_(Running{false});
        self->report_(Message{
            "Stopped pushing; the camera should show the grey placeholder within half a second."});
    });
}

void FramePusher::begin() {
    // A repeated start() while ticking does nothing: no second timer and no second Running{true}.
    if (timer_) {
        return;
    }
    if (sinkQueue_ && !deviceIsAlive(sinkDevice_)) {
        // The camera ended while paused: its queue leads nowhere.
        sinkQueue_.reset();
    }
    if (!sinkQueue_) {
        sinkQueue_ = connectSink();
    }
    // connectSink() has already reported why; no timer is made and Running stays false.
    if (!sinkQueue_) {
        return;
    }
    // The first tick comes at once (start time now), then one every kPushInterval.
    auto timer = dispatch::TimerSource::create(frames_, dispatch::kTimerStrict);
    timer->schedule(dispatch::DispatchTime::now(), kPushInterval, kPushLeeway);
    // Weak, so the timer does not keep the pusher alive through a reference cycle, and a tick
    // after the last owner is gone does nothing.
    std::weak_ptr<FramePusher> weakSelf = weak_from_this();
    timer->setEventHandler([weakSelf] {
        if (auto self = weakSelf.lock()) {
            self->pushFrame();
        }
    });
    timer->resume();
    timer_ = std::move(timer);
    report_(Running{true});
}

media::CMSimpleQueueRef FramePusher::connectSink() {
    // The camera by its unique id, else by its name.
    const std::vector<cmio::Camera> cameras = cmio::CameraDirectory::cameras();
    std::optional<cmio::Camera> camera =
        cmio::CameraDirectory::find(cameras, OrvikConfig::deviceID().uuidString());
    if (!camera) {
        camera = cmio::CameraDirectory::find(cameras, OrvikConfig::deviceName);
    }
    if (!camera) {
        report_(Message{"No camera named \"Quorvane\". Install it and approve it first."});
        return nullptr;
    }
    const cmio::CMIODeviceID device = camera->id;

    // The sink stream by its name; a camera of two streams has it second.
    std::optional<cmio::CMIOStreamID> sink;
    // The name wins; index 1 is taken only when the camera has exactly two streams and neither is
    // named as the sink.
    if (const cmio::CameraStream* named = camera->streamNamed(OrvikConfig::sinkStreamName)) {
        sink = named->id;
    } else if (camera->streams.size() == 2) {
        sink = camera->streams[1].id;
    }
    if (!sink) {
        report_(Message{"The camera has " + std::to_string(camera->streams.size()) +
                        " streams but none named " + std::string(OrvikConfig::sinkStreamName) +
                        "."});
        return nullptr;
    }

    media::CMSimpleQueueRef queue;
    platform::OSStatus status = cmio::CMIOStreamCopyBufferQueue(
        *sink, [](cmio::CMIOStreamID, void*, void*) {}, nullptr, &queue);
    if (status != platform::kNoErr || !queue) {
        report_(Message{"CMIOStreamCopyBufferQueue failed: " + std::to_string(status)});
        return nullptr;
    }
    status = cmio::CMIODeviceStartStream(device, *sink);
    if (status != platform::kNoErr) {
        report_(Message{"CMIODeviceStartStream failed: " + std::to_string(status)});
        return nullptr;  // the queue goes with this scope
    }
    report_(Message{"Connected to the sink stream (capacity " +
                    std::to_string(media::CMSimpleQueueGetCapacity(queue)) + ")."});
    // Set only once the queue is copied and the stream started; begin() checks this device before
    // reusing the queue.
    sinkDevice_ = device;
    return queue;
}

void FramePusher::pushFrame() {
    if (!sinkQueue_) {
        return;
    }
    // A full queue counts as Skipped before frameNumber_ moves, so a skipped tick uses no frame
    // number; a failed render, below, does use one.
    if (media::CMSimpleQueueGetCount(sinkQueue_) >= media::CMSimpleQueueGetCapacity(sinkQueue_)) {
        report_(Skipped{});
        return;
    }
    frameNumber_ += 1;
    media::CMSampleBufferRef frame;
    if (hooks_.render) {
        frame = hooks_.render(frameNumber_);
    } else {
        // The test pattern is made only on the first tick without a render hook, and on `frames`.
        if (!pattern_) {
            pattern_ = std::make_unique<TestPattern>();
        }
        frame = pattern_->render(frameNumber_);
    }
    if (!frame) {
        report_(Message{"Rendering frame " + std::to_string(frameNumber_) + " failed"});
        return;
    }
    const platform::OSStatus status =
        hooks_.enqueue ? hooks_.enqueue(sinkQueue_, std::move(frame))
                       : media::CMSimpleQueueEnqueue(sinkQueue_, std::move(frame));
    if (status == platform::kNoErr) {
        report_(Pushed{});
    } else if (status == platform::status::kNotConnected) {
        cameraGone();
    } else {
        report_(Skipped{});
    }
}

// Unlike stop(), this also drops the queue and resets the device to unknown, so the next begin()
// looks the camera up again.
void FramePusher::cameraGone() {
    if (timer_) {
        timer_->cancel();
    }
    timer_.reset();
    sinkQueue_.reset();
    sinkDevice_ = cmio::kCMIOObjectUnknown;
    report_(Running{false});
    report_(Message{"The camera went away; stopped pushing. Start again once it is back."});
}
