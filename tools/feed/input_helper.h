#pragma once

#include <string>

// orvik-feed --input runs in a program of its own, orvik-feed-input: the
// FFmpeg libraries it needs would make every pattern feeder hold them too.
// orvik-feed hands its process over to it (execv: the same process id,
// standard input and signals), with the same arguments, so a person still
// types one command.
class InputHelper {
public:
    InputHelper() = delete;

    // Beside this program (the build tree), else where the installation puts
    // it relative to this program's folder.
    static std::string path();
    // Replaces this process with the helper; returns only when that failed,
    // with the exit code, after saying why on standard error.
    static int run(char** argv);
};
