#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/media/format_description.h"
#include "platform/media/pixel_buffer.h"
#include "platform/media/pixel_buffer_pool.h"
#include "tools/feed/feed_options.h"
#include "tools/feed/media_source.h"
#include "tools/feed/picture_converter.h"
#include "tools/feed/progress_line.h"
#include "tools/feed/sink_connection.h"

extern "C" {
struct AVFrame;
}

// orvik-feed --input: feeds the camera from a MediaSource.
//
// Files are paced by their timestamps on a fixed grid of the camera's frame
// duration: each tick shows the newest picture due by then, so faster sources
// lose pictures evenly and slower ones repeat theirs, and the camera gets a
// steady rate. A file waits up to one frame duration for room in the sink
// queue before it skips the tick. Live sources push each picture as it comes,
// no faster than the camera takes them, and wait for room the same way.
//
// Thread rules: one thread (the main one: it waits through StopSignal).
class MediaFeeder {
public:
    explicit MediaFeeder(const FeedOptions& options);
    ~MediaFeeder();
    // The process's exit code.
    int run();

private:
    enum class Outcome { pushed, skipped, gone, unusable /* converter_.error() */ };

    bool connect();
    // Takes the camera's frame duration as the shortest time between frames.
    void useCameraRate();
    bool reconnect();
    int feedFile();
    int feedLive();
    // Pushes `picture`, or for a repeat the last buffer's picture again.
    Outcome pushPicture(const AVFrame* picture, bool repeat, bool mayWait);
    bool cameraGone();
    // What a feed loop does after a push: go on; go on with a camera that
    // came back (--wait; nothing of the old one's may be repeated); or stop,
    // with the exit code in *result (left alone for a stop request).
    enum class Next { goOn, cameraBack, stop };
    Next afterPush(Outcome outcome, int* result);
    void printDone();
    std::string sourceName() const;

    const FeedOptions options_;
    std::unique_ptr<MediaSource> source_;
    std::unique_ptr<SinkConnection> sink_;
    PictureConverter converter_;
    ProgressLine progress_;
    platform::media::CVPixelBufferPoolRef pool_;
    platform::media::CMVideoFormatDescriptionRef format_;
    platform::media::CVPixelBufferRef lastBuffer_;  // what the camera was last given
    std::int64_t period_ = 1'000'000'000 / 30;      // the camera's frame duration, ns
    std::int64_t periodValue_ = 1;                  // and as the camera states it
    std::int64_t periodScale_ = 30;
    std::string shownConversion_;  // the conversion --verbose last printed
    std::string deviceQuery_;
    std::string deviceName_;
    std::uint64_t pushed_ = 0;  // over every connection
    std::uint64_t skipped_ = 0;
    std::uint64_t dropped_ = 0;   // pictures never shown: the source is faster than the camera
    std::uint64_t repeated_ = 0;  // ticks that showed a picture again: the source is slower
    std::uint64_t ticksSinceCheck_ = 0;
};
