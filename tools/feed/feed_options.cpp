#include "tools/feed/feed_options.h"

#include <cstdlib>
#include <cstring>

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
           "  --help          print this and exit\n"
           "\n"
           "A still picture stays up until stopped; x11grab takes its size from --size.\n"
           "Exit codes: 0 done, 1 failure while feeding (the camera went away),\n"
           "2 bad arguments or input, 3 no such camera.\n";
}

namespace {

bool positiveNumber(const std::string& text, double* out) {
    char* end = nullptr;
    const double d = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0' || !(d > 0) || d > 1e6) {
        return false;
    }
    *out = d;
    return true;
}

bool sizeText(const std::string& text) {
    int w = 0;
    int h = 0;
    char tail = 0;
    return std::sscanf(text.c_str(), "%dx%d%c", &w, &h, &tail) == 2 && w > 0 && h > 0 &&
           w <= 16384 && h <= 16384;
}

}  // namespace

std::optional<FeedOptions> FeedOptions::parse(int argc, char** argv, std::string* problem) {
    FeedOptions o;
    bool inputGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        std::string v;
        auto value = [&]() {
            if (i + 1 >= argc) {
                *problem = a + " needs a value";
                return false;
            }
            v = argv[++i];
            return true;
        };
        if (a == "--help" || a == "-h") {
            problem->clear();
            return std::nullopt;
        } else if (a == "--device") {
            if (!value())
                return std::nullopt;
            o.device = v;
        } else if (a == "--input") {
            if (!value())
                return std::nullopt;
            o.input = v;
            inputGiven = true;
        } else if (a == "--fit") {
            if (!value())
                return std::nullopt;
            if (v == "contain") {
                o.fit = Fit::contain;
            } else if (v == "cover") {
                o.fit = Fit::cover;
            } else if (v == "stretch") {
                o.fit = Fit::stretch;
            } else {
                *problem = "--fit takes contain, cover or stretch, not \"" + v + "\"";
                return std::nullopt;
            }
        } else if (a == "--fps" || a == "--seconds") {
            if (!value())
                return std::nullopt;
            double d = 0;
            if (!positiveNumber(v, &d)) {
                *problem = a + " needs a positive number";
                return std::nullopt;
            }
            (a == "--fps" ? o.fps : o.seconds) = d;
        } else if (a == "--size") {
            if (!value())
                return std::nullopt;
            if (!sizeText(v)) {
                *problem = "--size needs WIDTHxHEIGHT, such as 1280x720";
                return std::nullopt;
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
        } else {
            *problem = "unknown argument " + a;
            return std::nullopt;
        }
    }
    if (o.pattern && inputGiven) {
        *problem = "--pattern and --input exclude each other";
        return std::nullopt;
    }
    if (!o.pattern && !inputGiven) {
        // The feeder used to read standard input when --input was left out.
        if (o.device.empty()) {
            *problem = "--input SOURCE (or --pattern) is required";
            return std::nullopt;
        }
        o.input = "-";
    }
    if (o.loop && o.input == "-") {
        *problem = "--loop needs a file, not standard input";
        return std::nullopt;
    }
    return o;
}
