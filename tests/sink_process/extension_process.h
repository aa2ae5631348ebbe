#pragma once

#include <memory>
#include <string>

#include "tests/sink_process/camera_streams.h"
#include "tests/sink_process/child_process.h"
#include "tests/sink_process/temp_directory.h"

namespace orvik::sinktest {

// The camera extension (<ORVIK_BUILD_DIR>/camera-extension/QuorvaneOrvikCamera)
// running in a runtime directory of its own. Starting it points this process's
// CMIO_RUNTIME_DIR there too, so the client library and every child the test
// starts afterwards see this camera and no other. Its log goes to a file in
// that directory (logText()).
//
// Ending the object ends the process, removes the directory and lets the
// client library drop its connection, so the next test starts clean.
//
// Thread rules: one thread uses an object.
class ExtensionProcess {
public:
    // Empty with `error` set when the camera did not come up within a few seconds.
    static std::unique_ptr<ExtensionProcess> start(std::string* error);
    ~ExtensionProcess();
    ExtensionProcess(const ExtensionProcess&) = delete;
    ExtensionProcess& operator=(const ExtensionProcess&) = delete;

    const CameraStreams& streams() const { return streams_; }
    pid_t pid() const { return process_->pid(); }
    bool isRunning() { return process_->isRunning(); }
    // A file path inside the camera's directory, for a test's own files.
    std::string file(const std::string& name) const { return directory_->file(name); }
    std::string logText() const;

    // <ORVIK_BUILD_DIR>/relative.
    static std::string buildPath(const std::string& relative);

private:
    ExtensionProcess() = default;

    std::unique_ptr<TempDirectory> directory_;
    std::unique_ptr<ChildProcess> process_;
    CameraStreams streams_;
};

}  // namespace orvik::sinktest
