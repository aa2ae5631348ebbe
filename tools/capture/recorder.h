#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/cmio/client/hardware.h"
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
// Thread rules: run() on one thread. `wakeup` is the proc's refCon; the
// library may call the proc until the stream is stopped, so `wakeup` must live
// for the rest of the process.
class Recorder {
public:
    Recorder(tools::CameraDescription camera, tools::StreamDescription stream, FrameWriter& writer,
             RecordLimits limits, Wakeup& wakeup,
             platform::media::CMTime frameDuration = platform::media::kCMTimeInvalid);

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

    const tools::CameraDescription camera_;
    const tools::StreamDescription stream_;
    FrameWriter& writer_;
    const RecordLimits limits_;
    Wakeup& wakeup_;
    const platform::media::CMTime frameDuration_;
    std::optional<ConstantRateWriter> constantRate_;
    FrameStatistics statistics_;
    platform::cmio::CMIOStreamStatistics streamStatistics_;
};

}  // namespace orvik::capture
