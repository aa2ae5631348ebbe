#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvik::capture {

enum class Command { help, version, list, record, snapshot };
enum class VideoFormat { y4m, nv12 };

// The command line of orvik-capture, checked as a whole: anything that does
// not belong to the command, a value out of range or a missing --device is an
// error here, before any camera is touched.
struct CaptureOptions {
    Command command = Command::help;
    bool json = false;                    // list
    std::string device;                   // record, snapshot: name or unique id
    std::optional<std::uint64_t> frames;  // record: stop after this many frames
    std::optional<double> seconds;        // record: stop after this long
    VideoFormat format = VideoFormat::y4m;
    std::string output = "-";  // a path, or "-" for standard output
    double waitSeconds = 0;    // how long to wait for the camera to appear

    // `arguments` excludes the program name. nullopt with *error set when the
    // command line is not valid.
    static std::optional<CaptureOptions> parse(const std::vector<std::string>& arguments,
                                               std::string* error);
    static const char* usage();
};

}  // namespace orvik::capture
