// orvik-capture: lists cameras, records a camera's source stream to Y4M or
// raw NV12, or saves one frame as a PNG. Built on the camera hardware
// interface only, like any capture client.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/command_line.h"
#include "tools/capture/camera_caller.h"
#include "tools/capture/camera_listing.h"
#include "tools/capture/capture_options.h"
#include "tools/capture/exit_code.h"
#include "tools/capture/nv12_writer.h"
#include "tools/capture/output_file.h"
#include "tools/capture/png_writer.h"
#include "tools/capture/recorder.h"
#include "tools/capture/signal_watcher.h"
#include "tools/capture/wakeup.h"
#include "tools/capture/y4m_writer.h"
#include "tools/common/camera_directory.h"

namespace {

using namespace orvik::capture;

constexpr auto kLookupInterval = std::chrono::milliseconds(100);
constexpr const char* kStoppedWithoutAnswer =
    "stopped without waiting for the camera, which did not answer";

void printError(const std::string& message) {
    std::fprintf(stderr, "orvik-capture: %s\n", message.c_str());
}

// The camera named by --device; waits up to --wait seconds for it to appear
// (the device list is looked at again every 100 ms) unless a stop comes.
std::optional<orvik::tools::CameraDescription> lookUp(
    const CaptureOptions& options, Wakeup& wakeup, CameraCaller& caller,
    std::vector<orvik::tools::CameraDescription>* seen) {
    const auto deadline =
        Wakeup::Clock::now() + std::chrono::duration_cast<Wakeup::Clock::duration>(
                                   std::chrono::duration<double>(options.waitSeconds));
    for (;;) {
        // Greets the cameras that are new to this process, which may not answer.
        auto cameras = caller.ask([] { return orvik::tools::CameraDirectory::cameras(); });
        if (!cameras) {
            return std::nullopt;
        }
        *seen = std::move(*cameras);
        if (auto camera = orvik::tools::CameraDirectory::find(*seen, options.device)) {
            return camera;
        }
        const auto now = Wakeup::Clock::now();
        if (now >= deadline || wakeup.stopRequested()) {
            return std::nullopt;
        }
        wakeup.waitUntil(std::min(deadline, now + kLookupInterval));
    }
}

// A camera that refused us is not listed: say which and why.
void printRefusals() {
    for (const platform::cmio::CMIOConnectionEnd& refusal :
         orvik::tools::CameraDirectory::refusals()) {
        printError("the camera at " + refusal.provider + " refused this client: " + refusal.reason);
    }
}

std::string describeCameras(const std::vector<orvik::tools::CameraDescription>& cameras) {
    if (cameras.empty()) {
        return "none";
    }
    std::string text;
    for (const orvik::tools::CameraDescription& camera : cameras) {
        text += (text.empty() ? "" : ", ") + CameraListing::jsonString(camera.name) + " (" +
                camera.uniqueID + ")";
    }
    return text;
}

ExitCode list(const CaptureOptions& options, Wakeup& wakeup) {
    CameraCaller caller(wakeup);
    const auto cameras = caller.ask([] { return orvik::tools::CameraDirectory::cameras(); });
    if (!cameras) {
        if (caller.leftCallBehind()) {
            printError(kStoppedWithoutAnswer);
        }
        return ExitCode::ok;  // stopped
    }
    const std::string text =
        options.json ? CameraListing::json(*cameras) : CameraListing::table(*cameras);
    printRefusals();
    std::string error;
    std::optional<OutputFile> out = OutputFile::open("-", &error, &wakeup);
    if (!out || !out->write(text.data(), text.size(), &error)) {
        if (!error.empty()) {
            printError(error);
            return ExitCode::failure;
        }
    }
    return ExitCode::ok;
}

ExitCode record(const CaptureOptions& options, Wakeup& wakeup) {
    const bool snapshot = options.command == Command::snapshot;
    if (options.output == "-" && ::isatty(STDOUT_FILENO) == 1) {
        printError(std::string("will not write ") + (snapshot ? "a picture" : "video") +
                   " to a terminal; give --output FILE or redirect the output");
        std::fputs(CaptureOptions::usage(), stderr);
        return ExitCode::usage;
    }

    CameraCaller caller(wakeup);
    std::vector<orvik::tools::CameraDescription> cameras;
    const std::optional<orvik::tools::CameraDescription> camera =
        lookUp(options, wakeup, caller, &cameras);
    if (wakeup.stopRequested()) {
        if (caller.leftCallBehind()) {
            printError(kStoppedWithoutAnswer);
        }
        return ExitCode::ok;  // stopped before the recording began: nothing written
    }
    if (!camera) {
        printError("no camera named or with unique id " +
                   CameraListing::jsonString(options.device) +
                   "; cameras: " + describeCameras(cameras));
        printRefusals();
        return ExitCode::noCamera;
    }
    const orvik::tools::StreamDescription* stream = camera->firstSourceStream();
    if (stream == nullptr) {
        printError("camera \"" + camera->name + "\" has no stream to capture from");
        return ExitCode::failure;
    }

    const auto frameDuration = orvik::tools::CameraDirectory::frameDuration(stream->id);

    std::string error;
    std::optional<OutputFile> output = OutputFile::open(options.output, &error, &wakeup);
    if (!output) {
        if (error.empty()) {
            return ExitCode::ok;  // stopped while a FIFO waited for its reader
        }
        printError(error);
        return ExitCode::failure;
    }
    std::unique_ptr<FrameWriter> writer;
    RecordLimits limits{options.frames, options.seconds};
    if (snapshot) {
        writer = std::make_unique<PngWriter>(*output);
        limits = RecordLimits{1, std::nullopt};
    } else if (options.format == VideoFormat::nv12) {
        writer = std::make_unique<Nv12Writer>(*output);
    } else {
        writer = std::make_unique<Y4mWriter>(
            *output, frameDuration.value_or(platform::media::kCMTimeInvalid));
    }

    // A file takes each frame where it arrives; a pipe's reader may keep a
    // write waiting, which the camera library's thread must not do. A
    // snapshot's one picture takes long to compress: not there either.
    const FrameTaking taking = snapshot || output->waitsForReader() ? FrameTaking::byRecordingThread
                                                                    : FrameTaking::onArrival;
    Recorder recorder(*camera, *stream, *writer, limits, wakeup, caller,
                      snapshot ? platform::media::kCMTimeInvalid
                               : frameDuration.value_or(platform::media::kCMTimeInvalid),
                      taking);
    const RecordResult result = recorder.run();

    ExitCode code = ExitCode::ok;
    if (caller.leftCallBehind()) {
        printError(kStoppedWithoutAnswer);
    }
    if (result.outcome == RecordOutcome::failed) {
        printError(result.error);
        code = ExitCode::failure;
    } else if (result.outcome == RecordOutcome::vanished) {
        printError(result.error);
        code = ExitCode::vanished;
    } else if (result.outcome == RecordOutcome::dropped) {
        printError(result.error);
        code = ExitCode::dropped;
    }
    // Whatever ended the recording, what was written stays a valid file.
    if (!writer->finish(&error) || !output->close(&error)) {
        if (code == ExitCode::ok) {
            printError(error);
            code = ExitCode::failure;
        }
    }
    const auto& counts = recorder.streamStatistics();
    std::fprintf(stderr, "%s\n",
                 (recorder.statistics().summary(counts.framesDroppedByQueue,
                                                counts.framesDroppedByProvider) +
                  recorder.constantRateSummary())
                     .c_str());
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    // First of all, before any thread starts: the stop signals wait for the
    // watcher from here on (an inherited ignore of SIGINT stays as it is).
    // The camera library may call the queue-altered proc until the process
    // ends, so the Wakeup is never destroyed.
    static Wakeup* const wakeup = new Wakeup;
    // The first SIGINT/SIGTERM ends the recording cleanly; a second one ends
    // the process at once.
    SignalWatcher signals([](int signalNumber) {
        static int received = 0;
        if (++received > 1) {
            std::_Exit(128 + signalNumber);
        }
        wakeup->requestStop();
    });

    std::vector<std::string> arguments(argv + 1, argv + argc);
    std::string error;
    const std::optional<CaptureOptions> options = CaptureOptions::parse(arguments, &error);
    if (!options) {
        printError(error);
        std::fputs(CaptureOptions::usage(), stderr);
        return toInt(ExitCode::usage);
    }
    if (options->command == Command::help) {
        std::fputs(CaptureOptions::usage(), stdout);
        return toInt(ExitCode::ok);
    }
    if (options->command == Command::version) {
        std::printf("%s\n", platform::foundation::versionLine("orvik-capture").c_str());
        return toInt(ExitCode::ok);
    }

    // A reader that goes away must end the recording with a write error, not
    // kill the process before the camera's stream is stopped.
    std::signal(SIGPIPE, SIG_IGN);

    const ExitCode code =
        options->command == Command::list ? list(*options, *wakeup) : record(*options, *wakeup);
    return toInt(code);
}
