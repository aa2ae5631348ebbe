/*
 * Runs the camera extension program as a child process in a runtime folder of its own. start
 * points CMIO_RUNTIME_DIR at that folder and spawns the program with its output going to files
 * there. It then polls CameraStreams::find every 10 ms until the camera appears, the child ends or
 * 15 s pass. The destructor sends SIGTERM and then SIGKILL, removes the folder and runs one more
 * find.
 */
#include "tests/sink_process/extension_process.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace orvik::sinktest {

namespace {
constexpr auto kStartDeadline = std::chrono::seconds(15);
}  // namespace

std::string ExtensionProcess::buildPath(const std::string& relative) {
    const char* build = std::getenv("ORVIK_BUILD_DIR");
    // With ORVIK_BUILD_DIR unset the path is relative to the working directory.
    return std::string(build != nullptr ? build : ".") + "/" + relative;
}

std::unique_ptr<ExtensionProcess> ExtensionProcess::start(std::string* error) {
    std::unique_ptr<ExtensionProcess> extension(new ExtensionProcess);
    extension->directory_ = TempDirectory::create("orvik-sink");
    if (!extension->directory_) {
        *error = "cannot make a runtime directory";
        return nullptr;
    }
    ::setenv("CMIO_RUNTIME_DIR", extension->directory_->path().c_str(), 1);

    ChildProcess::Options options;
    options.argv = {buildPath("camera-extension/QuorvaneOrvikCamera")};
    // Output goes to files rather than a pipe, so nothing can fill up, and logText can read the
    // error output afterwards.
    options.stdoutPath = extension->directory_->file("extension.out");
    options.stderrPath = extension->directory_->file("extension.log");
    extension->process_ = ChildProcess::spawn(options, error);
    if (!extension->process_) {
        return nullptr;
    }

    // The camera is up once the client library lists it with both streams.
    const auto deadline = std::chrono::steady_clock::now() + kStartDeadline;
    for (;;) {
        if (auto found = CameraStreams::find()) {
            extension->streams_ = *found;
            return extension;
        }
        // isRunning reaps a child that has ended, and the destructor's signal to it then does
        // nothing.
        if (!extension->process_->isRunning()) {
            *error = "the camera extension ended at start: " + extension->logText();
            return nullptr;
        }
        // The deadline is checked only after the search and the liveness check, so a camera that
        // appears just at the deadline is still accepted.
        if (std::chrono::steady_clock::now() > deadline) {
            *error = "the camera did not appear: " + extension->logText();
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

ExtensionProcess::~ExtensionProcess() {
    if (process_) {
        process_->signal(SIGTERM);
        // Escalates to SIGKILL when SIGTERM does not end the child within 5 s, so the worst case
        // is about 10 s.
        if (!process_->waitForExit(std::chrono::seconds(5))) {
            process_->signal(SIGKILL);
            process_->waitForExit(std::chrono::seconds(5));
        }
        // The process is gone before the folder is removed.
        process_.reset();
    }
    // With its socket gone from the folder the client library drops the
    // connection on the next look, whatever its IO thread has seen so far.
    directory_.reset();
    CameraStreams::find();
}

std::string ExtensionProcess::logText() const {
    std::string text;
    // Only extension.log is read; standard output goes to extension.out.
    std::FILE* in = std::fopen(directory_->file("extension.log").c_str(), "r");
    if (in == nullptr) {
        return text;
    }
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, in)) > 0;) {
        text.append(chunk, n);
    }
    std::fclose(in);
    return text;
}

}  // namespace orvik::sinktest
