#pragma once

namespace orvik::capture {

// The process's exit status; scripts and tests rely on these values.
enum class ExitCode : int {
    ok = 0,
    failure = 1,   // writing the output, talking to the camera, ...
    usage = 2,     // bad arguments
    noCamera = 3,  // no camera matches --device
    vanished = 4,  // the camera went away while recording
    dropped = 5,   // the camera dropped this client: it stopped reading (e.g. stopped by SIGSTOP)
};

inline int toInt(ExitCode code) {
    return static_cast<int>(code);
}

}  // namespace orvik::capture
