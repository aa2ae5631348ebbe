#pragma once

#include <optional>
#include <string>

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

    // Parsed options, or nothing with `problem` set (empty for --help).
    static std::optional<FeedOptions> parse(int argc, char** argv, std::string* problem);
    static const char* usage();
};
