#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/command_line.h"

// How the picture fills the camera's frame when the aspect ratios differ.
enum class Fit { contain, cover, stretch };

// orvik-feed's command line.
struct FeedOptions {
    std::string device;      // --device NAME|UID; empty: the "Quorvane" camera
    std::string input;       // --input SOURCE ("-" is standard input)
    bool pattern = false;    // --pattern
    bool loop = false;       // --loop
    double fps = 0;          // --fps N: the input's frame rate, overriding its timestamps
    double seconds = 0;      // --seconds S: stop after S seconds of output
    Fit fit = Fit::contain;  // --fit
    std::string size;        // --size WxH for devices
    bool wait = false;       // --wait: wait for the camera to come back
    bool verbose = false;    // --verbose

    // The options of the command line, as the shared parser takes them.
    static const std::vector<platform::foundation::CommandLineOption>& commandLineOptions();
    // The options of a parsed command line whose action is `run`, or nothing
    // with `problem` set when they do not go together.
    static std::optional<FeedOptions> fromCommandLine(const platform::foundation::CommandLine& line,
                                                      std::string* problem);
    static const char* usage();
};
