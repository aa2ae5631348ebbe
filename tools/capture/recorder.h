#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/cmio/client/hardware.h"
#include "tools/capture/camera_caller.h"
#include "tools/capture/constant_rate_writer.h"
#include "tools/capture/frame_statistics.h"
#include "tools/capture/frame_writer.h"
#include "tools/capture/wakeup.h"
#include "tools/common/camera_directory.h"

namespace orvik::capture {

struct RecordLimits {
    std::optional<std::uint64_t> frames;  // stop after this many frames (written)
    std::optional<double> seconds;        // stop this long after the first frame
};

enum class RecordOutcome {
    finished,  // a limit was reached
    stopped,   // a stop was requested (SIGINT/SIGTERM)
    vanished,  // the camera went away
    dropped,   // the camera dropped this client: it stopped reading (e.g. SIGSTOP)
    failed,    // the stream could not be started, or the writer failed
};

struct RecordResult {
    RecordOutcome outcome = RecordOutcome::finished;
    std::string error;  // for vanished, dropped and failed
};

// Where frames are written. onArrival: on the camera library's thread, as
// each frame arrives, which then wakes nobody (one wake-up a frame for the
// process); for outputs that never wait for a reader (files, /dev/null).
// byRecordingThread: the library's thread wakes the recording thread, which
// writes; for pipes and sockets, whose reader may keep a write waiting while
// the library's thread must go on reading the camera.
enum class FrameTaking { onArrival, byRecordingThread };

// Runs one source stream of one camera into a frame writer: starts the
// stream, takes every frame off the stream's queue as the queue-altered proc
// wakes it, hands it to the writer and lets go of it at once (the camera lends
// only a few buffers to each client), and stops the stream at the end.
//
// The camera counts as gone when its 'livn' turns 0, or when no frame came
// for 3 s and the system no longer lists it; when its service said it dropped
// this client for not reading, that is the outcome instead.
//
// With a valid `frameDuration` the output is constant-rate at that rate
// (ConstantRateWriter): its duration is the time recorded, and --frames
// counts the frames written.
//
// Calls that wait for the camera's reply (starting and stopping the stream,
// looking at the providers) go through `caller`, so a stop never waits for a
// camera that does not answer; after a stop the stream is left to the end of
// the process, which ends the connection.
//
// Thread rules: run() on one thread, the one that uses `caller`. `wakeup` is
// the proc's refCon; the library may call the proc until the stream is
// stopped, so `wakeup` must live for the rest of the process. With
// FrameTaking::onArrival the frames are taken on the library's thread
// until run() returns; framesMutex_ guards what both threads see.
class Recorder {
public:
    Recorder(tools::CameraDescription camera, tools::StreamDescription stream, FrameWriter& writer,
             RecordLimits limits, Wakeup& wakeup, CameraCaller& caller,
             platform::media::CMTime frameDuration = platform::media::kCMTimeInvalid,
             FrameTaking taking = FrameTaking::byRecordingThread);

    RecordResult run();

    const FrameStatistics& statistics() const { return statistics_; }
    // ", file frames W (repeated R, dropped D)" for a constant-rate recording, else "".
    std::string constantRateSummary() const;
    // The library's counts for the stream, as last seen.
    const platform::cmio::CMIOStreamStatistics& streamStatistics() const {
        return streamStatistics_;
    }

private:
    static void queueAltered(platform::cmio::CMIOStreamID stream, void* token, void* refCon);
    RecordResult failure(platform::OSStatus status, const std::string& what) const;
    // The camera is no longer alive: gone, or it dropped us.
    RecordResult lost(const std::string& when) const;
    void updateStreamStatistics();
    // Takes every frame in the queue into the writer; true once the
    // recording is over (a limit, a stop, a failed write: finished_).
    bool takeFrames(const platform::media::CMSimpleQueueRef& queue);

    const tools::CameraDescription camera_;
    const tools::StreamDescription stream_;
    FrameWriter& writer_;
    const RecordLimits limits_;
    Wakeup& wakeup_;
    CameraCaller& caller_;
    const platform::media::CMTime frameDuration_;
    const FrameTaking taking_;

    std::mutex framesMutex_;
    std::optional<ConstantRateWriter> constantRate_;
    FrameStatistics statistics_;
    bool timed_ = false;                   // --seconds: the window moves to the first frame
    Wakeup::Clock::duration window_{};     // its length
    Wakeup::Clock::time_point end_;        // when the recording ends
    Wakeup::Clock::time_point lastFrame_;  // when the last frame came
    bool finished_ = false;                // a frame ended the recording: result_
    RecordResult result_;
    platform::cmio::CMIOStreamStatistics streamStatistics_;
};

}  // namespace orvik::capture
