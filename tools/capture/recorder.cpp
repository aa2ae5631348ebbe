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

// How often the recorder looks at the camera's 'livn' when no frame wakes it,
// and while frames come (and are taken where they arrive): a camera that
// sends is alive, and once it stops, the shorter interval is back.
constexpr auto kLivenessInterval = std::chrono::milliseconds(250);
constexpr auto kLivenessIntervalWhileFramesCome = std::chrono::seconds(1);
// Silence after which the recorder asks whether the camera is still listed,
// and how often it asks again.
constexpr auto kSilenceLimit = std::chrono::seconds(3);
constexpr auto kListCheckInterval = std::chrono::seconds(1);

const platform::log::Logger& recorderLog() {
    static const platform::log::Logger logger("org.quorvane.capture", "recorder");
    return logger;
}

}  // namespace

Recorder::Recorder(tools::CameraDescription camera, tools::StreamDescription stream,
                   FrameWriter& writer, RecordLimits limits, Wakeup& wakeup, CameraCaller& caller,
                   media::CMTime frameDuration, FrameTaking taking)
    : camera_(std::move(camera)),
      stream_(std::move(stream)),
      writer_(writer),
      limits_(limits),
      wakeup_(wakeup),
      caller_(caller),
      frameDuration_(frameDuration),
      taking_(taking) {
    if (media::CMTimeIsValid(frameDuration_) && frameDuration_.value > 0 &&
        frameDuration_.timescale > 0) {
        constantRate_.emplace(writer_, frameDuration_, limits_.frames);
    }
}

std::string Recorder::constantRateSummary() const {
    return constantRate_ ? constantRate_->summary() : std::string();
}

RecordResult Recorder::lost(const std::string& when) const {
    // Looks at the providers again, which may greet a camera that is new.
    const auto end = caller_.ask(
        [uniqueID = camera_.uniqueID] { return tools::CameraDirectory::lastEndOf(uniqueID); });
    if (!end) {
        return {RecordOutcome::stopped, ""};
    }
    if (*end && (*end)->status == platform::status::kClientDropped) {
        return {RecordOutcome::dropped, "camera \"" + camera_.name +
                                            "\" dropped this client because it stopped reading "
                                            "frames" +
                                            when};
    }
    return {RecordOutcome::vanished, "camera \"" + camera_.name + "\" vanished" + when};
}

void Recorder::queueAltered(cmio::CMIOStreamID, void*, void* refCon) {
    // The library's IO thread: no blocking calls here, only the wake-up.
    static_cast<Wakeup*>(refCon)->notify();
}

RecordResult Recorder::failure(platform::OSStatus status, const std::string& what) const {
    if (!tools::CameraDirectory::isAlive(camera_.id)) {
        return lost("");
    }
    return {RecordOutcome::failed, what + ": " + platform::statusText(status)};
}

void Recorder::updateStreamStatistics() {
    cmio::CMIOStreamStatistics latest;
    if (cmio::CMIOStreamGetStatistics(stream_.id, &latest) == platform::kNoErr) {
        streamStatistics_ = latest;
    }
}

bool Recorder::takeFrames(const media::CMSimpleQueueRef& queue) {
    std::lock_guard lock(framesMutex_);
    while (!finished_) {
        media::CMSampleBufferRef sample = queue->dequeue();
        if (!sample) {
            break;
        }
        // Between the frames of a burst too: a reader slower than the
        // camera keeps the queue full.
        if (wakeup_.stopRequested()) {
            result_.outcome = RecordOutcome::stopped;
            finished_ = true;
            break;
        }
        const Clock::time_point now = Clock::now();
        if (statistics_.frames() == 0 && timed_) {
            end_ = now + window_;
        } else if (now >= end_) {
            finished_ = true;
            break;
        }
        lastFrame_ = now;
        statistics_.addFrame(
            media::hostTimeNanoseconds(media::CMClockGetTime(media::CMClockGetHostTimeClock())),
            sample->timing().presentationTimeStamp);
        std::string error;
        const media::CMTime presentation = sample->timing().presentationTimeStamp;
        const bool written =
            constantRate_
                ? constantRate_->writeFrame(
                      sample->imageBuffer(),
                      media::CMTimeIsValid(presentation)
                          ? std::optional<std::uint64_t>(media::hostTimeNanoseconds(presentation))
                          : std::nullopt,
                      &error)
                : writer_.writeFrame(sample->imageBuffer(), &error);
        if (!written) {
            // An empty error: a stop ended a write before it began.
            result_ = {error.empty() ? RecordOutcome::stopped : RecordOutcome::failed, error};
            finished_ = true;
            break;
        }
        if (constantRate_ ? constantRate_->isFull()
                          : limits_.frames && statistics_.frames() >= *limits_.frames) {
            finished_ = true;
        }
    }
    return finished_;
}

RecordResult Recorder::run() {
    // A source stream's queue is the library's own: no request.
    media::CMSimpleQueueRef queue;
    platform::OSStatus status =
        cmio::CMIOStreamCopyBufferQueue(stream_.id, &Recorder::queueAltered, &wakeup_, &queue);
    if (status != platform::kNoErr || !queue) {
        return failure(status, "cannot open the queue of stream \"" + stream_.name + "\"");
    }
    const std::optional<platform::OSStatus> started =
        caller_.ask([device = camera_.id, stream = stream_.id] {
            return cmio::CMIODeviceStartStream(device, stream);
        });
    if (!started) {
        return {RecordOutcome::stopped, ""};
    }
    if (*started != platform::kNoErr) {
        return failure(*started, "cannot start stream \"" + stream_.name + "\"");
    }
    recorderLog().debug("started %s of %s", stream_.name.c_str(), camera_.name.c_str());

    RecordResult result;
    const Clock::time_point begin = Clock::now();
    Clock::time_point nextListCheck = begin + kSilenceLimit;
    {
        std::lock_guard lock(framesMutex_);
        lastFrame_ = begin;
        // With --seconds the window starts with the stream and moves to the
        // first frame once it comes; without, it never ends.
        timed_ = limits_.seconds.has_value();
        window_ = timed_ ? std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(*limits_.seconds))
                         : Clock::duration::zero();
        end_ = timed_ ? begin + window_ : Clock::time_point::max();
    }
    if (taking_ == FrameTaking::onArrival) {
        wakeup_.takeFramesOnArrival([this, queue] { return takeFrames(queue); });
        // Frames that came before the handler was in place.
        takeFrames(queue);
    }

    Clock::time_point lastFrame = begin;
    Clock::time_point end = Clock::time_point::max();
    for (;;) {
        if (wakeup_.stopRequested()) {
            result.outcome = RecordOutcome::stopped;
            break;
        }
        if (taking_ == FrameTaking::byRecordingThread) {
            takeFrames(queue);
        }
        {
            std::lock_guard lock(framesMutex_);
            if (finished_) {
                result = result_;
                break;
            }
            lastFrame = lastFrame_;
            end = end_;
        }
        updateStreamStatistics();
        const Clock::time_point now = Clock::now();
        if (now >= end) {
            break;
        }
        // 'livn' is the library's own: asked on every wake-up, it costs no request.
        if (!tools::CameraDirectory::isAlive(camera_.id)) {
            result = lost(" while recording");
            break;
        }
        if (now - lastFrame >= kSilenceLimit && now >= nextListCheck) {
            // Looks at the providers again, which may greet a camera that is new.
            const auto listed = caller_.ask(
                [device = camera_.id] { return tools::CameraDirectory::isListed(device); });
            if (!listed) {
                result.outcome = RecordOutcome::stopped;
                break;
            }
            if (!*listed) {
                result = lost(" while recording");
                break;
            }
            nextListCheck = now + kListCheckInterval;
        }
        const bool framesCome =
            taking_ == FrameTaking::onArrival && now - lastFrame < kLivenessInterval;
        wakeup_.waitUntil(
            std::min(now + (framesCome ? Clock::duration(kLivenessIntervalWhileFramesCome)
                                       : Clock::duration(kLivenessInterval)),
                     end));
    }
    if (taking_ == FrameTaking::onArrival) {
        wakeup_.stopTakingFrames();
    }
    {
        // Only this thread from here on.
        std::lock_guard lock(framesMutex_);
        lastFrame = lastFrame_;
        end = end_;
    }
    const bool timed = timed_;

    // A constant-rate file covers the time recorded: up to the stop, or to
    // the end of --seconds, even when the last frames did not come.
    if (constantRate_ &&
        (result.outcome == RecordOutcome::stopped ||
         (result.outcome == RecordOutcome::finished && timed && !constantRate_->isFull()))) {
        // Not past kSilenceLimit after the last frame, though: a camera
        // that stopped answering long ago does not fill the disk at a stop.
        const Clock::time_point until = std::min({Clock::now(), end, lastFrame + kSilenceLimit});
        std::string error;
        // After a stop this writes only what goes out without waiting for
        // the reader (OutputFile): a stopped fill is no failure.
        if (!constantRate_->fillUntil(
                static_cast<std::uint64_t>(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch())
                        .count()),
                &error) &&
            !error.empty()) {
            result = {RecordOutcome::failed, error};
        }
    }

    // After a stop the stream is not stopped by a request: the camera may not
    // answer, and the end of the process closes the connection, which stops
    // the stream at the camera all the same.
    if (result.outcome != RecordOutcome::vanished && result.outcome != RecordOutcome::dropped &&
        !wakeup_.stopRequested()) {
        const auto stopped = caller_.ask([device = camera_.id, stream = stream_.id] {
            const platform::OSStatus stopStatus = cmio::CMIODeviceStopStream(device, stream);
            return stopStatus == platform::kNoErr || tools::CameraDirectory::isAlive(device);
        });
        if (stopped && !*stopped) {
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
