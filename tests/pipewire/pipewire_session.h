#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "tests/sink_process/temp_directory.h"

namespace orvik::pipewiretest {

// A private PipeWire session (scripts/pipewire-session.sh) in a runtime
// folder of its own. Creating the object points this process's
// XDG_RUNTIME_DIR (and XDG_CONFIG_HOME, XDG_CACHE_HOME, XDG_STATE_HOME) at
// that folder, and GST_REGISTRY beside the build; children inherit them (the
// camera, pw-dump, GStreamer). The daemons may be started after the camera,
// stopped and started again. The object's end stops them and removes the
// folder.
//
// Thread rules: one thread uses an object.
class PipeWireSession {
public:
    // Empty with `error` set when the folder cannot be made.
    static std::unique_ptr<PipeWireSession> create(std::string* error);
    ~PipeWireSession();
    PipeWireSession(const PipeWireSession&) = delete;
    PipeWireSession& operator=(const PipeWireSession&) = delete;

    // pipewire and wireplumber, up when this returns true.
    bool start(std::string* error);
    void stop();
    const std::string& runtimeDir() const { return directory_->path(); }
    std::string file(const std::string& name) const { return directory_->file(name); }
    // What the pipewire daemon has logged so far while running (errors and
    // warnings, written as they happen: a link that fails to negotiate
    // says so there even when the session manager takes it down at once).
    std::string daemonLog() const;

    // What pw-dump says of a node: its properties, plus "state" and
    // "formats" (its EnumFormat pixel formats, comma-separated); empty when
    // there is no such node.
    static std::optional<std::map<std::string, std::string>> node(const std::string& nodeName);
    // Waits (generous deadline) until the node is there (or gone).
    static bool waitForNode(const std::string& nodeName, bool present);
    // The node name the camera extension publishes its (first) camera under.
    static const std::string& cameraNodeName();

    static std::string sourcePath(const std::string& relative);
    // A file's whole content (a consumer's frames or log); empty when it
    // cannot be read.
    static std::string readFile(const std::string& path);
    // A program's path through $PATH (children are started without a
    // search); the name itself when it is not found.
    static std::string program(const std::string& name);

private:
    PipeWireSession() = default;
    bool run(const char* command, std::string* output);

    std::unique_ptr<sinktest::TempDirectory> directory_;
    bool running_ = false;
};

}  // namespace orvik::pipewiretest
