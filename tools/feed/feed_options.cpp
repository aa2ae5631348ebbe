/*
 * Turns orvik-feed's parsed command line into a FeedOptions, and supplies the help text and the
 * option table given to the shared parser. commandLineOptions tells the parser which names exist
 * and whether each carries a value. fromCommandLine walks the parsed name/value pairs in order and
 * checks each value, then checks the combinations: --pattern against the input options, the
 * standard-input default, and --loop against a pipe. The first problem found ends parsing, with
 * its message in problem.
 */
#include "tools/feed/feed_options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// The help text printed for --help and with usage errors; its exit statuses match the returns of
// the feeders.
const char* FeedOptions::usage() {
    return "usage: orvik-feed --input SOURCE [--device NAME|UID] [options]\n"
           "       orvik-feed --pattern [--seconds S] [--verbose]\n"
           "Feeds a camera's sink stream from a video source, or with the test pattern.\n"
           "\n"
           "  --input SOURCE  a file FFmpeg reads, - (stdin), v4l2:/dev/videoN, x11grab::0.0+X,Y\n"
           "  --device NAME   the camera to feed, by name or unique id (default \"Quorvane\")\n"
           "  --fit MODE      contain (default: black bars), cover (fill, crop) or stretch\n"
           "  --loop          start the file again when it ends\n"
           "  --fps N         take the input as N frames a second, ignoring its timestamps\n"
           "  --seconds S     stop after S seconds of output (--pattern: of running)\n"
           "  --size WxH      the picture size to ask a device for\n"
           "  --wait          when the camera goes away, wait for it and go on (--pattern does)\n"
           "  --verbose       also print source, camera rate, conversion, pacing, waits, FFmpeg "
           "warnings\n"
           "  --pattern       push the host application's test pattern at 30 fps\n"
           "  --help, -h      print this help and exit\n"
           "  --version       print the version and build and exit\n"
           "\n"
           "A still picture stays up until stopped; x11grab takes its size from --size.\n"
           "A pipe, socket, device or network stream is live: each picture goes out as soon\n"
           "as it is decoded; with --fps it is paced like a file.\n"
           "Options take their value as --opt VALUE or --opt=VALUE.\n"
           "Exit status: 0 done, 1 failure while feeding (the camera went away),\n"
           "2 bad arguments or input, 3 no such camera.\n";
}

namespace {

// Accepts only a whole string that strtod reads as a number above 0 and at most 1e6. The check !(d
// > 0) also turns away NaN, and the upper bound turns away "inf". For example, "2.5x" fails on the
// trailing character, and "0" fails the positive test.
bool positiveNumber(const std::string& text, double* out) {
    char* end = nullptr;
    const double d = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0' || !(d > 0) || d > 1e6) {
        return false;
    }
    *out = d;
    return true;
}

// The %c after the height catches trailing text: "1280x720" converts two fields and passes, while
// "1280x720p" converts three and fails. Each side must be 1 to 16384.
bool sizeText(const std::string& text) {
    int w = 0;
    int h = 0;
    char tail = 0;
    return std::sscanf(text.c_str(), "%dx%d%c", &w, &h, &tail) == 2 && w > 0 && h > 0 &&
           w <= 16384 && h <= 16384;
}

}  // namespace

const std::vector<platform::foundation::CommandLineOption>& FeedOptions::commandLineOptions() {
    using platform::foundation::OptionValue;
    // Built once, on first use, and shared by every call. Options marked required take a value as
    // --opt VALUE or --opt=VALUE; the others are flags.
    static const std::vector<platform::foundation::CommandLineOption> all = {
        {"--device", OptionValue::required},  {"--input", OptionValue::required},
        {"--fit", OptionValue::required},     {"--fps", OptionValue::required},
        {"--seconds", OptionValue::required}, {"--size", OptionValue::required},
        {"--loop", OptionValue::none},        {"--wait", OptionValue::none},
        {"--verbose", OptionValue::none},     {"--pattern", OptionValue::none},
    };
    return all;
}

std::optional<FeedOptions> FeedOptions::fromCommandLine(
    const platform::foundation::CommandLine& line, std::string* problem) {
    auto fail = [problem](std::string text) -> std::optional<FeedOptions> {
        *problem = std::move(text);
        return std::nullopt;
    };
    FeedOptions o;
    // Pairs come in command-line order, so a repeated option keeps its last value. Names not
    // matched below fall through untouched.
    for (const auto& [a, v] : line.arguments()) {
        if (a == "--device") {
            if (v.empty()) {
                return fail("--device needs a name or unique id");
            }
            o.device = v;
        } else if (a == "--input") {
            if (v.empty()) {
                return fail("--input needs a source");
            }
            o.input = v;
        } else if (a == "--fit") {
            if (v == "contain") {
                o.fit = Fit::contain;
            } else if (v == "cover") {
                o.fit = Fit::cover;
            } else if (v == "stretch") {
                o.fit = Fit::stretch;
            } else {
                return fail("--fit takes contain, cover or stretch, not \"" + v + "\"");
            }
        } else if (a == "--fps" || a == "--seconds") {
            double d = 0;
            if (!positiveNumber(v, &d)) {
                return fail(a + " needs a positive number, not \"" + v + "\"");
            }
            (a == "--fps" ? o.fps : o.seconds) = d;
        } else if (a == "--size") {
            if (!sizeText(v)) {
                return fail("--size needs WIDTHxHEIGHT, such as 1280x720, not \"" + v + "\"");
            }
            o.size = v;
        } else if (a == "--loop") {
            o.loop = true;
        } else if (a == "--wait") {
            o.wait = true;
        } else if (a == "--verbose") {
            o.verbose = true;
        } else if (a == "--pattern") {
            o.pattern = true;
        }
    }
    // Taken before the pattern check, because line.has is what counts here: even an empty or valid
    // value of a listed option is refused with --pattern.
    const bool inputGiven = line.has("--input");
    if (o.pattern) {
        // The pattern has its own size, rate and end; these would be ignored.
        for (const char* name : {"--input", "--loop", "--fps", "--size", "--fit", "--device"}) {
            if (line.has(name)) {
                return fail(std::string("--pattern does not take ") + name);
            }
        }
    }
    // Without --input, standard input is used only when a --device was named; otherwise the
    // command line says nothing to feed.
    if (!o.pattern && !inputGiven) {
        // The feeder used to read standard input when --input was left out.
        if (o.device.empty()) {
            return fail("--input SOURCE (or --pattern) is required");
        }
        o.input.assign(1, '-');  // standard input
    }
    // Checked after the default above, so an implicit standard input is refused with --loop as
    // well.
    if (o.loop && o.input == "-") {
        return fail("--loop needs a file: input from a pipe (-) cannot start again");
    }
    return o;
}
