/*
 * Feeds a camera's sink stream from an opened MediaSource, converting each decoded picture into a
 * pixel buffer and pushing it as a timed sample. run opens the source and picks between two loops.
 * feedFile paces pictures on a tick clock at the camera's rate, dropping or repeating pictures by
 * their timestamps and handling looping and still images. feedLive pushes each picture as it
 * arrives, with a drop rule for fast sources. Both loops share pushPicture for conversion and
 * pushing, and afterPush for what an outcome means: a fatal conversion, the camera going away, or
 * an optional wait for it to come back. The counters they update are summed up by printDone.
 */
#include "tools/feed/media_feeder.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/media/host_clock.h"
#include "platform/media/sample_buffer.h"
#include "shared/orvik_config.h"
#include "tools/common/camera_directory.h"
#include "tools/feed/stop_signal.h"

namespace media = platform::media;

namespace {

// Nanoseconds per second; every media time and period here is in nanoseconds.
constexpr std::int64_t kSecond = 1'000'000'000;
constexpr auto kLookAgain = std::chrono::milliseconds(500);
// One millisecond in nanoseconds.
constexpr std::int64_t kTimestampSlack = 1'000'000;

// Given to the source as its interrupt callback: returns 1 once a stop is asked, so the source can
// abandon a blocking open or read.
int interruptRequested(void*) {
    return StopSignal::requested() ? 1 : 0;
}

// A picture kept across source reads (the source reuses its own frame).
struct OwnedFrame {
    AVFrame* frame = av_frame_alloc();
    std::int64_t time = 0;
    std::int64_t duration = 0;
    bool valid = false;
    OwnedFrame() = default;
    OwnedFrame(const OwnedFrame&) = delete;
    OwnedFrame& operator=(const OwnedFrame&) = delete;
    ~OwnedFrame() { av_frame_free(&frame); }
    // Drops any picture held before, then adds a reference to the source's current frame, so the
    // pixels outlive the source's next read. valid records whether that reference succeeded.
    bool take(const MediaSource& source, std::int64_t at, std::int64_t length) {
        av_frame_unref(frame);
        valid = av_frame_ref(frame, source.picture()) >= 0;
        time = at;
        duration = length;
        return valid;
    }
    // Exchanges frame pointers and times without touching pixel data; feedFile uses it to promote
    // pending to current.
    void swap(OwnedFrame& other) {
        std::swap(frame, other.frame);
        std::swap(time, other.time);
        std::swap(duration, other.duration);
        std::swap(valid, other.valid);
    }
};

}  // namespace

// Progress output is drawn only when standard error is a terminal. With no --device, the camera is
// looked up by the configured id text but named by the configured name in messages.
MediaFeeder::MediaFeeder(const FeedOptions& options)
    : options_(options),
      converter_(options.fit),
      progress_(::isatty(STDERR_FILENO) == 1),
      deviceQuery_(options.device.empty() ? std::string(OrvikConfig::deviceIDText)
                                          : options.device),
      deviceName_(options.device.empty() ? std::string(OrvikConfig::deviceName) : options.device) {}

MediaFeeder::~MediaFeeder() = default;

std::string MediaFeeder::sourceName() const {
    return options_.input == "-" ? std::string("standard input") : options_.input;
}

// A "no camera" failure for the default camera is reworded, since the user named no device. With
// --wait, the first failure leads into the same polling as a lost camera.
bool MediaFeeder::connect() {
    std::string error;
    sink_ = SinkConnection::open(deviceQuery_, &error);
    if (sink_) {
        return true;
    }
    if (options_.device.empty() && error.rfind("no camera", 0) == 0) {
        error = SinkConnection::noDefaultCameraText();
    }
    if (!options_.wait) {
        std::fprintf(stderr, "orvik-feed: %s\n", error.c_str());
        return false;
    }
    std::fprintf(stderr, "orvik-feed: %s; waiting for it (--wait)\n", error.c_str());
    return reconnect();
}

// Polls every kLookAgain, 500 ms, until the sink opens. A false from StopSignal::waitFor ends the
// loop and the call returns false; callers treat that as a stop.
bool MediaFeeder::reconnect() {
    sink_.reset();
    while (StopSignal::waitFor(kLookAgain)) {
        std::string error;
        sink_ = SinkConnection::open(deviceQuery_, &error);
        if (sink_) {
            std::fprintf(stderr, "orvik-feed: the camera \"%s\" is back; feeding it again\n",
                         deviceName_.c_str());
            return true;
        }
        if (options_.verbose) {
            std::fprintf(stderr, "orvik-feed: still waiting: %s\n", error.c_str());
        }
    }
    return false;
}

// Counts calls and asks isAlive only on every 15th. For example, calls 1 to 14 return false at
// once, and call 15 queries the sink and resets the count.
bool MediaFeeder::cameraGone() {
    ticksSinceCheck_ += 1;
    // Reading the property asks the camera's provider: not on every frame.
    if (ticksSinceCheck_ < 15) {
        return false;
    }
    ticksSinceCheck_ = 0;
    return !sink_->isAlive();
}

// With no room in the sink queue, it waits up to one period if mayWait allows. If room still
// lacks, a dead sink means gone and otherwise the frame is counted as skipped. With repeat set and
// a previous buffer at hand, the new buffer is filled by copying rather than converting picture.
MediaFeeder::Outcome MediaFeeder::pushPicture(const AVFrame* picture, bool repeat, bool mayWait) {
    if (!sink_->hasRoom() && !(mayWait && sink_->waitForRoom(std::chrono::nanoseconds(period_)))) {
        if (!sink_->isAlive()) {
            return Outcome::gone;
        }
        skipped_ += 1;
        return Outcome::skipped;
    }
    media::CVPixelBufferRef buffer;
    if (media::CVPixelBufferPoolCreatePixelBuffer(pool_, &buffer) != platform::kNoErr) {
        skipped_ += 1;
        return Outcome::skipped;
    }
    if (repeat && lastBuffer_) {
        // The same picture again, in a buffer of its own: the one the camera
        // has may still be in use.
        media::CVPixelBufferLockBaseAddress(buffer, 0);
        media::CVPixelBufferLockBaseAddress(lastBuffer_, 0);
        // Rows times height per plane is taken from the new buffer and used for both. This relies
        // on both buffers coming from the same pool, and so sharing one layout.
        for (std::size_t plane = 0; plane < media::CVPixelBufferGetPlaneCount(buffer); ++plane) {
            const std::size_t bytes = media::CVPixelBufferGetBytesPerRowOfPlane(buffer, plane) *
                                      media::CVPixelBufferGetHeightOfPlane(buffer, plane);
            std::memcpy(media::CVPixelBufferGetBaseAddressOfPlane(buffer, plane),
                        media::CVPixelBufferGetBaseAddressOfPlane(lastBuffer_, plane), bytes);
        }
        media::CVPixelBufferUnlockBaseAddress(lastBuffer_, 0);
        media::CVPixelBufferUnlockBaseAddress(buffer, 0);
    } else if (!converter_.convert(picture, buffer)) {
        return Outcome::unusable;
    } else if (options_.verbose && converter_.describe() != shownConversion_) {
        shownConversion_ = converter_.describe();
        std::fprintf(stderr, "orvik-feed: converting %s\n", shownConversion_.c_str());
    }
    // The duration is period_ over a nanosecond timescale, and the presentation time is the host
    // clock at push. There is no decode time.
    const media::CMSampleTimingInfo timing{
        media::CMTimeMake(period_, static_cast<std::int32_t>(kSecond)),
        media::CMClockGetTime(media::CMClockGetHostTimeClock()), media::kCMTimeInvalid};
    media::CMSampleBufferRef sample;
    if (media::CMSampleBufferCreateForImageBuffer(buffer, true, nullptr, nullptr, format_, &timing,
                                                  &sample) != platform::kNoErr) {
        skipped_ += 1;
        return Outcome::skipped;
    }
    const platform::OSStatus status = sink_->push(sample);
    if (status == platform::status::kNotConnected) {
        return Outcome::gone;
    }
    if (status != platform::kNoErr) {
        skipped_ += 1;
        return Outcome::skipped;
    }
    // Remembered as the source for later repeats of this picture.
    lastBuffer_ = buffer;
    pushed_ += 1;
    return Outcome::pushed;
}

// Turns a push outcome into what the loop does next. Only a fatal conversion stops with status 2.
// Otherwise the loop goes on unless the push found the camera gone or the periodic check (every
// 15th call here) does. Then it either stops with 1 or, under --wait, reconnects. When a stop ends
// that wait, result is left as it was.
MediaFeeder::Next MediaFeeder::afterPush(Outcome outcome, int* result) {
    if (outcome == Outcome::unusable) {
        progress_.finish();
        std::fprintf(stderr, "orvik-feed: %s: %s\n", sourceName().c_str(),
                     converter_.error().c_str());
        *result = 2;
        return Next::stop;
    }
    if (outcome != Outcome::gone && !cameraGone()) {
        return Next::goOn;
    }
    progress_.finish();
    if (!options_.wait) {
        std::fprintf(stderr,
                     "orvik-feed: the camera went away (--wait waits for it to come back)\n");
        *result = 1;
        return Next::stop;
    }
    std::fprintf(stderr,
                 "orvik-feed: the camera went away; waiting for it to come back (--wait)\n");
    if (!reconnect()) {
        return Next::stop;
    }
    // A buffer from the old connection is not reused; the caller also marks the current picture
    // for conversion.
    lastBuffer_ = nullptr;  // the next picture is converted afresh
    return Next::cameraBack;
}

// A source that fails to open because a stop interrupted it exits with 0; any other failure exits
// with 2, bad input. The format description always uses the configured pixel format and size,
// whatever the source's size.
int MediaFeeder::run() {
    MediaSource::Settings settings;
    settings.size = options_.size;
    settings.verbose = options_.verbose;
    settings.interrupt = &interruptRequested;
    std::string error;
    source_ = MediaSource::open(options_.input, settings, &error);
    if (!source_) {
        if (StopSignal::requested()) {
            return 0;
        }
        std::fprintf(stderr, "orvik-feed: %s: %s\n", sourceName().c_str(), error.c_str());
        return 2;
    }
    if (options_.verbose) {
        std::fprintf(stderr, "orvik-feed: %s: %s\n", sourceName().c_str(),
                     source_->description().c_str());
    }
    converter_.setRotation(source_->rotation());
    pool_ = OrvikConfig::makePixelBufferPool();
    media::CMVideoFormatDescriptionCreate(OrvikConfig::pixelFormat, OrvikConfig::width,
                                          OrvikConfig::height, nullptr, &format_);
    // --fps asks for a pace: a live source is then paced like a file.
    return source_->isLive() && options_.fps <= 0 ? feedLive() : feedFile();
}

// Gives the sink up to 500 ms to hand over queued frames before the totals are printed. The rate
// shown is 1e9 divided by period_.
void MediaFeeder::printDone() {
    progress_.finish();
    if (sink_) {
        sink_->flush(std::chrono::milliseconds(500));
    }
    std::fprintf(
        stderr,
        "orvik-feed: done: pushed %llu, skipped %llu (sink queue full); dropped %llu, repeated "
        "%llu "
        "(to keep %.4g fps); %llu corrupt packets skipped\n",
        static_cast<unsigned long long>(pushed_), static_cast<unsigned long long>(skipped_),
        static_cast<unsigned long long>(dropped_), static_cast<unsigned long long>(repeated_),
        static_cast<double>(kSecond) / static_cast<double>(period_),
        static_cast<unsigned long long>(source_->corruptPackets()));
    if (sink_) {
        if (const auto latency = sink_->latencyPercentiles()) {
            std::fprintf(stderr, "orvik-feed: enqueue to hand-over latency ms p50 %.2f p99 %.2f\n",
                         latency->first, latency->second);
        }
    }
}

// Takes the camera's frame duration only when both of its parts are positive, and otherwise keeps
// the values already set. For example, 1/30 gives periodValue_ 1, periodScale_ 30 and period_
// 33,333,333 ns, truncated.
void MediaFeeder::useCameraRate() {
    const auto duration = sink_->frameDuration();
    if (duration && duration->timescale > 0 && duration->value > 0) {
        periodValue_ = duration->value;
        periodScale_ = duration->timescale;
        period_ = duration->value * kSecond / duration->timescale;
    }
    if (options_.verbose) {
        std::fprintf(
            stderr, "orvik-feed: the camera takes at most %.4g fps (%s)\n",
            static_cast<double>(periodScale_) / static_cast<double>(periodValue_),
            duration ? "its stream's frame duration" : "it states no frame duration: assumed");
    }
}

// Paces pictures on ticks one camera period apart. On each tick, current becomes the newest
// picture that is due, and current is pushed, or re-pushed by copy when already converted. pending
// holds the next picture read ahead.
int MediaFeeder::feedFile() {
    // The first picture before the camera is touched: a file without one is
    // bad input, whatever the camera does.
    OwnedFrame current;
    OwnedFrame pending;
    bool ended = false;
    std::uint64_t pictureIndex = 0;  // in this pass, for --fps
    // With --fps, a picture's time comes from its index in the pass instead of its stamp. For
    // example, at 25 fps, index 3 gives 120,000,000 ns.
    auto timeOf = [&](std::int64_t stamp) {
        return options_.fps > 0 ? static_cast<std::int64_t>(static_cast<double>(pictureIndex) *
                                                            1e9 / options_.fps)
                                : stamp;
    };
    auto lengthOf = [&](std::int64_t length) {
        return options_.fps > 0 ? static_cast<std::int64_t>(1e9 / options_.fps) : length;
    };
    MediaSource::Result r = source_->next();
    if (r == MediaSource::Result::stopped) {
        return 0;
    }
    if (r == MediaSource::Result::error) {
        // MP4 and MOV files written without "faststart" keep their index at
        // the end, which a pipe never lets the reader reach.
        std::fprintf(
            stderr, "orvik-feed: %s: %s%s\n", sourceName().c_str(), source_->error().c_str(),
            options_.input == "-" ? " (from a pipe; a file whose index comes last needs its name)"
                                  : "");
        return 2;
    }
    // Any other result here, such as the end before a first picture, means nothing usable was
    // decoded.
    if (r != MediaSource::Result::picture) {
        std::fprintf(stderr, "orvik-feed: %s: no picture could be decoded (%llu corrupt packets)\n",
                     sourceName().c_str(),
                     static_cast<unsigned long long>(source_->corruptPackets()));
        return 2;
    }
    // The first picture is placed at media time 0, whatever its stamp.
    current.take(*source_, 0, lengthOf(source_->pictureDuration()));
    pictureIndex = 1;

    if (!connect()) {
        return StopSignal::requested() ? 0 : 3;
    }
    useCameraRate();
    const double cameraRate = static_cast<double>(kSecond) / static_cast<double>(period_);
    const double sourceRate = options_.fps > 0 ? options_.fps : source_->frameRate();
    std::fprintf(stderr,
                 "orvik-feed: feeding \"%s\" (sink queue capacity %d) from %s at %.4g fps\n",
                 deviceName_.c_str(), sink_->capacity(), sourceName().c_str(),
                 sourceRate > 0 ? std::min(sourceRate, cameraRate) : cameraRate);
    // The margins of 0.1 % keep rates that differ only by rounding from being reported.
    if (sourceRate > cameraRate * 1.001) {
        std::fprintf(stderr,
                     "orvik-feed: the input runs at %.4g fps, faster than the camera's %.4g fps: "
                     "dropping frames evenly\n",
                     sourceRate, cameraRate);
    } else if (options_.verbose && sourceRate > 0 && sourceRate < cameraRate * 0.999) {
        std::fprintf(stderr,
                     "orvik-feed: the input runs at %.4g fps: repeating frames to keep %.4g fps\n",
                     sourceRate, cameraRate);
    }

    // Reads ahead one picture.
    auto readPending = [&]() {
        const MediaSource::Result got = source_->next();
        if (got == MediaSource::Result::picture) {
            pending.take(*source_, timeOf(source_->pictureTime()),
                         lengthOf(source_->pictureDuration()));
            pictureIndex += 1;
        }
        return got;
    };
    std::int64_t offset = 0;    // media time of the start of this pass
    std::int64_t passEnd = -1;  // media time where the last pass ended
    bool still = false;
    int result = 0;
    std::string failure;
    // Fills pending with the next picture, shifted by offset in later passes. When none comes, it
    // records where the pass ended: current's time plus its duration, or one period when it states
    // none.
    auto fetch = [&]() {
        const MediaSource::Result got = readPending();
        if (got == MediaSource::Result::picture) {
            pending.time += offset;
            return;
        }
        pending.valid = false;
        const std::int64_t end = current.time + (current.duration > 0 ? current.duration : period_);
        if (got == MediaSource::Result::stopped) {
            ended = true;
            passEnd = end;
            return;
        }
        if (got == MediaSource::Result::error) {
            // What came before the damage is still shown.
            failure = source_->error();
            result = 2;
            ended = true;
            passEnd = end;
            return;
        }
        // Only a first pass that yielded at most one picture from an image source counts as a
        // still. The loop then keeps repeating it.
        if (source_->pictures() <= 1 && offset == 0 && !still && source_->isImage()) {
            still = true;  // one picture: shown until stopped
            if (options_.verbose) {
                std::fprintf(stderr, "orvik-feed: a still picture: showing it until stopped\n");
            }
        }
        // Looping starts the next pass at the end of this one and restarts the --fps index. When
        // the rewound source yields no picture, the pass simply ends.
        if (!still && options_.loop && source_->pictures() > 0 && source_->rewind()) {
            offset = end;
            pictureIndex = 0;
            const MediaSource::Result again = readPending();
            if (again == MediaSource::Result::picture) {
                pending.time += offset;
                return;
            }
        } else if (options_.loop && !still && options_.verbose) {
            std::fprintf(stderr, "orvik-feed: cannot go back to the start; stopping at the end\n");
        }
        ended = true;
        passEnd = end;
    };
    fetch();

    // -1 means no limit. For example, --seconds 10 at 30 fps gives 300 ticks.
    const std::int64_t tickLimit =
        options_.seconds > 0
            ? static_cast<std::int64_t>(std::llround(options_.seconds * cameraRate))
            : -1;
    auto wallStart = std::chrono::steady_clock::now();
    bool currentShown = false;
    bool needConversion = true;  // current differs from what lastBuffer_ holds
    for (std::int64_t tick = 0; !StopSignal::requested(); ++tick) {
        if (tickLimit >= 0 && tick >= tickLimit) {
            break;
        }
        // Exact for rates such as 1/30 s, whose period in ns is not whole.
        const std::int64_t at = tick * periodValue_ * kSecond / periodScale_;
        // A picture due within a millisecond counts as due: timestamps in
        // milliseconds or rounded to ns must not shift it by a whole tick.
        while (pending.valid && pending.time <= at + kTimestampSlack) {
            // A picture replaced before it was ever pushed counts as dropped.
            if (!currentShown) {
                dropped_ += 1;
            }
            current.swap(pending);
            currentShown = false;
            needConversion = true;
            fetch();
        }
        // Stops once the last pass is exhausted and the tick has reached where that pass ended; a
        // still never ends this way.
        if (ended && !pending.valid && !still && passEnd >= 0 && at + kTimestampSlack >= passEnd) {
            break;
        }
        const auto due = wallStart + std::chrono::nanoseconds(at);
        auto now = std::chrono::steady_clock::now();
        // Lateness within one period is tolerated and the push goes out at once. A false from
        // waitUntil ends the feed.
        if (now > due + std::chrono::nanoseconds(period_)) {
            // Behind (a slow decode, a wait for the camera): a file can wait,
            // so move the clock rather than rush frames out.
            wallStart = now - std::chrono::nanoseconds(at);
        } else if (!StopSignal::waitUntil(due)) {
            break;
        }
        // needConversion false means lastBuffer_ already holds current, so the push copies it
        // instead of converting again.
        const Outcome outcome = pushPicture(current.frame, !needConversion, true);
        if (outcome == Outcome::pushed) {
            needConversion = false;
            if (currentShown) {
                repeated_ += 1;
            }
            currentShown = true;
        }
        const Next next = afterPush(outcome, &result);
        if (next == Next::stop) {
            break;
        }
        // Restarts the clock so the current tick is due now, instead of rushing the ticks missed
        // during the wait.
        if (next == Next::cameraBack) {
            needConversion = true;
            wallStart = std::chrono::steady_clock::now() - std::chrono::nanoseconds(at);
        }
        progress_.update(at, source_->duration(), pushed_, skipped_);
    }
    if (!failure.empty()) {
        progress_.finish();
        std::fprintf(stderr, "orvik-feed: %s: %s\n", sourceName().c_str(), failure.c_str());
    } else if (result == 0 && !StopSignal::requested() && !still && offset == 0 && passEnd >= 0 &&
               options_.fps <= 0 && source_->videoDuration() > 0 &&
               passEnd < source_->videoDuration() -
                             std::max(3 * period_, source_->videoDuration() / 10)) {
        // The container promised more than there was: a cut-off download.
        progress_.finish();
        std::fprintf(
            stderr,
            "orvik-feed: %s: the video ends after %.2f s of the %.2f s it states: the file is "
            "truncated or damaged\n",
            sourceName().c_str(), static_cast<double>(passEnd) / 1e9,
            static_cast<double>(source_->videoDuration()) / 1e9);
        result = 2;
    }
    printDone();
    return result;
}

// Pushes each picture as soon as the source yields it, paced only by the turn rule below. The feed
// ends on a stop, the source's end or error, an unrecoverable camera loss, or --seconds of wall
// time.
int MediaFeeder::feedLive() {
    if (!connect()) {
        return StopSignal::requested() ? 0 : 3;
    }
    useCameraRate();
    std::fprintf(stderr, "orvik-feed: feeding \"%s\" (sink queue capacity %d) from %s (%s)\n",
                 deviceName_.c_str(), sink_->capacity(), sourceName().c_str(),
                 source_->description().c_str());
    const auto start = std::chrono::steady_clock::now();
    // The camera takes one frame a period. Each picture goes out as soon as
    // it is decoded unless it comes more than two periods ahead of its turn
    // (turns are a period apart, from the last picture that went out or its
    // turn, whichever is later): then it is dropped. So a faster source gives
    // the camera no more than its rate after a burst of three pictures, and a
    // source at the camera's rate loses nothing to its jitter.
    auto turn = start;
    const auto period = std::chrono::nanoseconds(period_);
    int result = 0;
    bool warnedFast = false;
    while (!StopSignal::requested()) {
        const MediaSource::Result r = source_->next();
        // No picture ready yet: it sleeps 2 ms and asks again.
        if (r == MediaSource::Result::again) {
            StopSignal::waitFor(std::chrono::milliseconds(2));
            continue;
        }
        if (r == MediaSource::Result::stopped) {
            break;
        }
        if (r == MediaSource::Result::end) {
            // A pipe that ends has said all it had to say; a device that
            // ends has failed.
            if (source_->isDevice()) {
                progress_.finish();
                std::fprintf(stderr, "orvik-feed: %s: the device stopped sending pictures\n",
                             sourceName().c_str());
                result = 1;
            }
            break;
        }
        if (r == MediaSource::Result::error) {
            progress_.finish();
            std::fprintf(stderr, "orvik-feed: %s: %s\n", sourceName().c_str(),
                         source_->error().c_str());
            // A device failing is a failure while feeding, 1; any other source failing is bad
            // input, 2.
            result = source_->isDevice() ? 1 : 2;
            break;
        }
        const auto now = std::chrono::steady_clock::now();
        // For example, with a burst of pictures all arriving at time t and turn at or before t,
        // the first three push and move turn to t+P, t+2P and t+3P. The fourth finds t+2P < t+3P
        // and is dropped.
        if (now + 2 * period < turn) {
            dropped_ += 1;
            // Warned once, after the tenth drop, so that brief bursts stay quiet.
            if (!warnedFast && dropped_ >= 10) {
                warnedFast = true;
                std::fprintf(
                    stderr,
                    "orvik-feed: %s sends faster than the camera's %.4g fps: dropping frames\n",
                    sourceName().c_str(),
                    static_cast<double>(kSecond) / static_cast<double>(period_));
            }
            continue;
        }
        // The camera takes the picture before at its next poll (a few ms):
        // a live picture waits for that too, rather than being lost.
        const Outcome outcome = pushPicture(source_->picture(), false, true);
        // The turn advances whatever the push outcome, so a skipped push still uses up a turn.
        turn = std::max(turn, now) + period;
        if (afterPush(outcome, &result) == Next::stop) {
            break;
        }
        // Progress gets elapsed wall time in ns and -1 for the duration, which a live source does
        // not have.
        progress_.update((now - start).count(), -1, pushed_, skipped_);
        if (options_.seconds > 0 &&
            now - start >= std::chrono::duration<double>(options_.seconds)) {
            break;
        }
    }
    printDone();
    return result;
}
