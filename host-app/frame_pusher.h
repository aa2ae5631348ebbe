#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/cmio/client/hardware.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/timer_source.h"
#include "platform/media/simple_queue.h"

class TestPattern;

// Feeds the camera's sink stream with test frames 30 times a second.
//
// Finds the camera by its unique identifier (ignoring case) or else by its
// name, the sink stream by its name or else as the second of exactly two
// streams, takes the stream's buffer queue and starts the stream. Every timer
// tick renders one frame and enqueues it, unless the queue is full. Everything
// is told to the owner through one callback of Events.
//
// When the camera goes away (its extension ended: the sink queue refuses with
// status::kNotConnected), the pusher says so, stops and lets go of the queue;
// the next start() looks the camera up again. A kept queue is also given up at
// start() when its device no longer reads as alive.
//
// Thread rules: start() and stop() are callable from any thread and return at
// once. All other work, every field and every report run on `frames`. Always
// owned by a shared_ptr (the queued work holds it; the timer holds it weakly).
class FramePusher : public std::enable_shared_from_this<FramePusher> {
public:
    struct Running {
        bool value;
        friend bool operator==(const Running&, const Running&) = default;
    };
    struct Message {
        std::string text;
        friend bool operator==(const Message&, const Message&) = default;
    };
    struct Pushed {
        friend bool operator==(const Pushed&, const Pushed&) = default;
    };
    struct Skipped {
        friend bool operator==(const Skipped&, const Skipped&) = default;
    };
    using Event = std::variant<Running, Message, Pushed, Skipped>;
    using Report = std::function<void(const Event&)>;

    // How a tick makes its frame and hands it over. Empty members take the
    // defaults: the test pattern (made on first use) and CMSimpleQueueEnqueue.
    // Tests put a renderer that fails or counts, and a sink that refuses, here.
    // Both run on `frames`.
    struct Hooks {
        std::function<platform::media::CMSampleBufferRef(std::int64_t frameNumber)> render;
        std::function<platform::OSStatus(const platform::media::CMSimpleQueueRef& queue,
                                         platform::media::CMSampleBufferRef frame)>
            enqueue;
    };

    explicit FramePusher(Report report, Hooks hooks = {});
    ~FramePusher();
    FramePusher(const FramePusher&) = delete;
    FramePusher& operator=(const FramePusher&) = delete;

    void start();
    void stop();

    const platform::dispatch::QueueRef& frames() const { return frames_; }

private:
    void begin();
    platform::media::CMSimpleQueueRef connectSink();
    void pushFrame();
    // The queue's camera ended: stop and forget the connection.
    void cameraGone();

    const Report report_;
    const Hooks hooks_;
    const platform::dispatch::QueueRef frames_;
    platform::dispatch::TimerSourceRef timer_;
    platform::media::CMSimpleQueueRef sinkQueue_;
    platform::cmio::CMIODeviceID sinkDevice_ = platform::cmio::kCMIOObjectUnknown;
    std::int64_t frameNumber_ = 0;
    std::unique_ptr<TestPattern> pattern_;
};
