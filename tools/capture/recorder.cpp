#include "tools/capture/recorder.h"

#include <algorithm>
#include <chrono>

#include "platform/log/log.h"
#include "platform/media/host_clock.h"
#include "platform/media/simple_queue.h"

namespace orvik::capture {

namespace cmio = platform::cmio;
namespace media = platform::media;
using Clock = Wakeup::Clock;

namespace {

// How often the recorder looks at the camera's 'livn' when no frame wakes it.
constexpr auto kLivenessInterval = std::chrono::milliseconds(250);
// Silence after which the recorder asks whether the camera is still listed,
// and how often it asks again.
constexpr auto kSilenceLimit = std::chrono::seconds(3);
constexpr auto kListCheckInterval = std::chrono::seconds(1);

const platform::log::Logger& recorderLog() {
    static const platform::log::Logger logger("org.quorvane.capture", "recorder");
    return logger;
}

}  // namespace

Recorder::Recorder(tools::CameraDescription camera, tools::StreamDescription stream, FrameWriter& writer,
                   RecordLimits limits, Wakeup& wakeup)
    : camera_(std::move(camera)),
      stream_(std::move(stream)),
      writer_(writer),
      limits_(limits),
      wakeup_(wakeup) {}

void Recorder::queueAltered(cmio::CMIOStreamID, void*, void* refCon) {
    // The library's IO thread: no blocking calls here, only the wake-up.
    static_cast<Wakeup*>(refCon)->notify();
}

RecordResult Recorder::failure(platform::OSStatus status, const std::string& what) const {
    if (!tools::CameraDirectory::isAlive(camera_.id)) {
        return {RecordOutcome::vanished, "camera \"" + camera_.name + "\" vanished"};
    }
    return {RecordOutcome::failed, what + ": " + platform::statusText(status)};
}

void Recorder::updateStreamStatistics() {
    cmio::CMIOStreamStatistics latest;
    if (cmio::CMIOStreamGetStatistics(stream_.id, &latest) == platform::kNoErr) {
        streamStatistics_ = latest;
    }
}

RecordResult Recorder::run() {
    media::CMSimpleQueueRef queue;
    platform::OSStatus status =
        cmio::CMIOStreamCopyBufferQueue(stream_.id, &Recorder::queueAltered, &wakeup_, &queue);
    if (status != platform::kNoErr || !queue) {
        return failure(status, "cannot open the queue of stream \"" + stream_.name + "\"");
    }
    status = cmio::CMIODeviceStartStream(camera_.id, stream_.id);
    if (status != platform::kNoErr) {
        return failure(status, "cannot start stream \"" + stream_.name + "\"");
    }
    recorderLog().debug("started %s of %s", stream_.name.c_str(), camera_.name.c_str());

    RecordResult result;
    const Clock::time_point started = Clock::now();
    Clock::time_point lastFrame = started;
    Clock::time_point nextListCheck = started + kSilenceLimit;
    // With --seconds the window starts with the stream and moves to the
    // first frame once it comes; without, it never ends.
    const bool timed = limits_.seconds.has_value();
    const Clock::duration window = timed ? std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(*limits_.seconds))
                                         : Clock::duration::zero();
    Clock::time_point end = timed ? started + window : Clock::time_point::max();

    bool done = false;
    while (!done) {
        if (wakeup_.stopRequested()) {
            result.outcome = RecordOutcome::stopped;
            break;
        }
        while (media::CMSampleBufferRef sample = queue->dequeue()) {
            const Clock::time_point now = Clock::now();
            if (statistics_.frames() == 0 && timed) {
                end = now + window;
            } else if (now >= end) {
                done = true;
                break;
            }
            lastFrame = now;
            statistics_.addFrame(
                media::hostTimeNanoseconds(media::CMClockGetTime(media::CMClockGetHostTimeClock())),
                sample->timing().presentationTimeStamp);
            std::string error;
            if (!writer_.writeFrame(sample->imageBuffer(), &error)) {
                result = {RecordOutcome::failed, error};
                done = true;
                break;
            }
            if (limits_.frames && statistics_.frames() >= *limits_.frames) {
                done = true;
                break;
            }
        }
        updateStreamStatistics();
        if (done) {
            break;
        }
        const Clock::time_point now = Clock::now();
        if (now >= end) {
            break;
        }
        if (!tools::CameraDirectory::isAlive(camera_.id)) {
            result = {RecordOutcome::vanished,
                      "camera \"" + camera_.name + "\" vanished while recording"};
            break;
        }
        if (now - lastFrame >= kSilenceLimit && now >= nextListCheck) {
            if (!tools::CameraDirectory::isListed(camera_.id)) {
                result = {RecordOutcome::vanished,
                          "camera \"" + camera_.name + "\" vanished while recording"};
                break;
            }
            nextListCheck = now + kListCheckInterval;
        }
        wakeup_.waitUntil(std::min(now + kLivenessInterval, end));
    }

    if (result.outcome != RecordOutcome::vanished) {
        status = cmio::CMIODeviceStopStream(camera_.id, stream_.id);
        if (status != platform::kNoErr && !tools::CameraDirectory::isAlive(camera_.id)) {
            recorderLog().debug("the camera ended before its stream was stopped");
        }
    }
    updateStreamStatistics();
    // Frames that came after the end go back to the camera now.
    while (queue->dequeue()) {
    }
    recorderLog().debug("recorded %llu frames",
                        static_cast<unsigned long long>(statistics_.frames()));
    return result;
}

}  // namespace orvik::capture
