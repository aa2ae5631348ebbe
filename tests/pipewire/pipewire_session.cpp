/*
 * Sets up and drives a private PipeWire session for tests inside a temporary folder. create makes
 * the folder and rewrites this process's environment, so this process and every child it spawns
 * afterwards use that folder. start and stop run the session script with "start" or "stop" and the
 * folder path, and running_ ensures that stop, and so the destructor, only runs "stop" after a
 * successful start. node spawns a query script on each call and parses its key=value output, and
 * waitForNode polls node until the node's presence matches. The static helpers build source paths,
 * search PATH and read whole files.
 */
#include "tests/pipewire/pipewire_session.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/pipewire/camera_node_description.h"
#include "shared/orvik_config.h"
#include "tests/sink_process/child_process.h"

namespace orvik::pipewiretest {

using sinktest::ChildProcess;

namespace {
// One deadline is used for each child's output read, for each wait for exit, and for the whole
// polling loop in waitForNode, so run can take up to 40 s in total (read, then wait).
constexpr auto kDeadline = std::chrono::seconds(20);
}

const std::string& PipeWireSession::cameraNodeName() {
    // The name is built once, on the first call, as a function-local static, and every later call
    // returns it by reference.
    static const std::string name = platform::pipewire::CameraNodeDescription::nodeNameFor(
        std::string(OrvikConfig::deviceIDText), 0);
    return name;
}

std::string PipeWireSession::readFile(const std::string& path) {
    std::string text;
    // The file is opened in binary mode so its bytes are appended unchanged; a file that cannot be
    // opened gives the same empty string as an empty file.
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (in == nullptr) {
        return text;
    }
    char chunk[65536];
    // Reads 64 KiB chunks until fread returns 0, which happens at end of file or on an error; an
    // error partway through leaves the text read so far.
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, in)) > 0;) {
        text.append(chunk, n);
    }
    std::fclose(in);
    return text;
}

std::string PipeWireSession::sourcePath(const std::string& relative) {
    const char* source = std::getenv("ORVIK_SOURCE_DIR");
    // With ORVIK_SOURCE_DIR unset the path is relative to the working directory, for example
    // "./scripts/pipewire-session.sh".
    return std::string(source != nullptr ? source : ".") + "/" + relative;
}

std::string PipeWireSession::program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const std::string candidate = folder + "/" + name;
        // The first executable match in PATH order wins: with PATH "/a:/b" and the program in both
        // folders, "/a/name" is returned.
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    // ChildProcess starts programs with posix_spawn, which does no search, so a bare name returned
    // here is resolved against the working directory.
    return name;
}

std::unique_ptr<PipeWireSession> PipeWireSession::create(std::string* error) {
    std::unique_ptr<PipeWireSession> session(new PipeWireSession);
    // The folder is made before any variable is touched, so a failure here leaves the environment
    // unchanged.
    session->directory_ = sinktest::TempDirectory::create("orvik-pipewire");
    if (!session->directory_) {
        *error = "cannot make a runtime folder";
        return nullptr;
    }
    ::setenv("XDG_RUNTIME_DIR", session->directory_->path().c_str(), 1);
    ::unsetenv("PIPEWIRE_REMOTE");
    ::unsetenv("PIPEWIRE_RUNTIME_DIR");
    // Nothing of the user's own configuration reaches the consumers
    // (PipeWire's client.conf, GStreamer's registry); GStreamer's plugin
    // registry is kept beside the build, so it is scanned once, not per test.
    for (const char* variable : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
        // Each variable gets its own folder inside the runtime folder, for example
        // "<runtime>/.XDG_CONFIG_HOME".
        const std::string folder = session->directory_->file(std::string(".") + variable);
        ::mkdir(folder.c_str(), 0700);
        ::setenv(variable, folder.c_str(), 1);
    }
    const char* build = std::getenv("ORVIK_BUILD_DIR");
    // Without ORVIK_BUILD_DIR the registry lives in the temporary folder, so each session scans
    // the plugins again.
    const std::string registry = build != nullptr ? std::string(build) + "/gst-registry.bin"
                                                  : session->directory_->file("gst-registry.bin");
    ::setenv("GST_REGISTRY", registry.c_str(), 1);
    // The environment changes stay in effect after create returns; the destructor shown here only
    // stops the daemons.
    return session;
}

PipeWireSession::~PipeWireSession() {
    // The destructor body runs before the members are destroyed, so the script still gets a
    // runtime folder that exists.
    stop();
}

bool PipeWireSession::run(const char* command, std::string* output) {
    ChildProcess::Options options;
    options.argv = {sourcePath("scripts/pipewire-session.sh"), command, directory_->path()};
    // Standard error is merged into standard output so that a failed start reports the script's
    // own diagnostics.
    options.stderrToStdout = true;
    std::string error;
    auto script = ChildProcess::spawn(options, &error);
    if (!script) {
        *output = error;
        return false;
    }
    *output = script->readRest(kDeadline);
    const auto status = script->waitForExit(kDeadline);
    // False on timeout, on a non-zero exit code, or on death by a signal, which exitCodeOf maps to
    // -1.
    return status && sinktest::exitCodeOf(*status) == 0;
}

std::string PipeWireSession::daemonLog() const {
    return readFile(directory_->file(".session/pipewire.log"));
}

bool PipeWireSession::start(std::string* error) {
    std::string output;
    if (!run("start", &output)) {
        *error = "the PipeWire session did not start: " + output;
        return false;
    }
    // running_ is set only on success, so after a failed start, stop does nothing.
    running_ = true;
    return true;
}

void PipeWireSession::stop() {
    if (running_) {
        std::string output;
        // The result and output are ignored, and running_ is cleared anyway, so a second stop is a
        // no-op and start may be called again.
        run("stop", &output);
        running_ = false;
    }
}

std::optional<std::map<std::string, std::string>> PipeWireSession::node(
    const std::string& nodeName) {
    ChildProcess::Options options;
    options.argv = {sourcePath("tests/pipewire/pw_node.py"), nodeName};
    std::string error;
    auto query = ChildProcess::spawn(options, &error);
    if (!query) {
        return std::nullopt;
    }
    const std::string text = query->readRest(kDeadline);
    const auto status = query->waitForExit(kDeadline);
    // A query that fails to spawn or exits non-zero is reported exactly like a missing node, so
    // waitForNode takes it as "absent".
    if (!status || sinktest::exitCodeOf(*status) != 0) {
        return std::nullopt;
    }
    std::map<std::string, std::string> properties;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const auto equals = line.find('=');
        if (equals != std::string::npos) {
            // Splits at the first '=', so "a=b=c" gives key "a" and value "b=c"; lines without '='
            // are skipped, and a repeated key keeps its last value.
            properties[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    return properties;
}

bool PipeWireSession::waitForNode(const std::string& nodeName, bool present) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
        if (node(nodeName).has_value() == present) {
            return true;
        }
        // Each poll spawns a new query process, and they are spaced 20 ms apart.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The loop checks the deadline only between queries, and a single query can itself take up to
    // 40 s.
    return false;
}

}  // namespace orvik::pipewiretest
