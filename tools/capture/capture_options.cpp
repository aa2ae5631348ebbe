/*
 * Parses the capture tool's arguments into CaptureOptions, or returns nullopt and puts a message
 * in *error. A help flag anywhere wins, then --version anywhere. After that the first word picks
 * the command, and each later word must be an option in that command's set, given at most once,
 * with its value inline after '=' or as the next word. Values are parsed strictly. Only after
 * every word has been read come the checks that span several options.
 */
#include "tools/capture/capture_options.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <set>

namespace orvik::capture {

namespace {

constexpr char kUsage[] =
    "usage: orvik-capture list [--json]\n"
    "       orvik-capture record --device NAME|UID [--frames N | --seconds S]\n"
    "                            [--format y4m|nv12] [--output FILE|-] [--wait S]\n"
    "       orvik-capture snapshot --device NAME|UID --output FILE.png [--wait S]\n"
    "\n"
    "commands:\n"
    "  list              the cameras: name, unique id and streams\n"
    "  record            the camera's first source stream, at the stream's frame rate\n"
    "  snapshot          the first frame as an RGB PNG\n"
    "options:\n"
    "  --device NAME|UID the camera: its unique id (any case) or its exact name\n"
    "  --frames N        record: stop after N frames in the file\n"
    "  --seconds S       record: stop S seconds after the first frame\n"
    "  --format y4m|nv12 record: Y4M (the default) or raw NV12 frames\n"
    "  --output FILE|-   where to write (record: - for standard output, the default)\n"
    "  --wait S          wait up to S seconds for the camera to appear\n"
    "  --json            list: as JSON\n"
    "  --help, -h        print this help and exit\n"
    "  --version         print the version and build and exit\n"
    "Options take their value as --opt VALUE or --opt=VALUE.\n"
    "\n"
    "exit status: 0 done (also after SIGINT/SIGTERM), 1 failure, 2 bad arguments,\n"
    "             3 no such camera, 4 the camera went away while recording,\n"
    "             5 the camera dropped this client because it stopped reading\n";

// from_chars accepts no sign or leading space for an unsigned type, so "-3" and "+3" fail. "10x"
// fails on ptr != end, "0" on value == 0, and a value past 2^64 - 1 on the error code.
std::optional<std::uint64_t> parseCount(const std::string& text) {
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end || value == 0) {
        return std::nullopt;
    }
    return value;
}

std::optional<double> parseSeconds(const std::string& text, bool allowZero) {
    double value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // from_chars can yield "inf" and "nan", which isfinite rejects. Decimal and exponent forms
    // such as "2.5" and "1e3" pass, and the cap is 10^7 seconds.
    if (text.empty() || ec != std::errc() || ptr != end || !std::isfinite(value) || value < 0 ||
        (!allowZero && value == 0) || value > 1e7) {
        return std::nullopt;
    }
    return value;
}

// Options each command accepts.
const std::set<std::string>& allowedOptions(Command command) {
    static const std::set<std::string> list{"--json"};
    static const std::set<std::string> record{"--device", "--frames", "--seconds",
                                              "--format", "--output", "--wait"};
    static const std::set<std::string> snapshot{"--device", "--output", "--wait"};
    static const std::set<std::string> none;
    switch (command) {
        case Command::list:
            return list;
        case Command::record:
            return record;
        case Command::snapshot:
            return snapshot;
        // Help and version accept no options, but parse returns before looking at options for
        // them.
        case Command::help:
        case Command::version:
            return none;
    }
    return none;
}

// Every option except --json takes a value. Names outside the allowed sets are rejected before
// this is asked.
bool takesValue(const std::string& option) {
    return option != "--json";
}

}  // namespace

const char* CaptureOptions::usage() {
    return kUsage;
}

std::optional<CaptureOptions> CaptureOptions::parse(const std::vector<std::string>& arguments,
                                                    std::string* error) {
    // error is written only on the failure path, so it must be non-null whenever parsing can fail.
    auto fail = [&](std::string text) -> std::optional<CaptureOptions> {
        *error = std::move(text);
        return std::nullopt;
    };
    CaptureOptions options;
    for (const std::string& argument : arguments) {
        // Help counts even in a value position: "record --output -h" returns these options
        // unchanged, just as the "help" command word does.
        if (argument == "-h" || argument == "--help") {
            return options;  // help wins over everything else
        }
    }
    // Checked after help, so "--version --help" still gives help.
    for (const std::string& argument : arguments) {
        if (argument == "--version") {
            options.command = Command::version;
            return options;
        }
    }
    if (arguments.empty()) {
        return fail("no command given");
    }
    const std::string& command = arguments.front();
    if (command == "help") {
        return options;
    } else if (command == "list") {
        options.command = Command::list;
    } else if (command == "record") {
        options.command = Command::record;
    } else if (command == "snapshot") {
        options.command = Command::snapshot;
    } else {
        return fail("unknown command \"" + command + "\"");
    }

    std::set<std::string> seen;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        std::string name = arguments[i];
        std::optional<std::string> value;
        // -o is a short form for --output. Since only names starting with "--" are split at '=',
        // its value must come as the next word.
        if (name == "-o") {
            name = "--output";
        }
        // Splits at the first '=': "--wait=5" gives "--wait" and "5", and "--output=a=b" gives the
        // value "a=b".
        if (const auto equals = name.find('=');
            name.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = name.substr(equals + 1);
            name.resize(equals);
        }
        if (allowedOptions(options.command).count(name) == 0) {
            // A word starting with '-' is reported as an unknown option. A lone "-" or a bare word
            // such as "record foo" is reported as an unexpected argument.
            if (name.rfind("-", 0) == 0 && name != "-") {
                return fail("\"" + name + "\" is not an option of " + command);
            }
            return fail("unexpected argument \"" + arguments[i] + "\"");
        }
        // The check comes after the -o alias is resolved, so "-o a --output b" counts as given
        // twice.
        if (!seen.insert(name).second) {
            return fail(name + " given twice");
        }
        if (takesValue(name) && !value) {
            if (i + 1 >= arguments.size()) {
                return fail(name + " needs a value");
            }
            // The next word is taken as the value verbatim, even when it starts with '-', so
            // "--output -" works.
            value = arguments[++i];
        } else if (!takesValue(name) && value) {
            return fail(name + " takes no value");
        }

        if (name == "--json") {
            options.json = true;
        } else if (name == "--device") {
            if (value->empty()) {
                return fail("--device needs a name or unique id");
            }
            options.device = *value;
        } else if (name == "--frames") {
            options.frames = parseCount(*value);
            if (!options.frames) {
                return fail("--frames needs a whole number above 0, not \"" + *value + "\"");
            }
        } else if (name == "--seconds") {
            options.seconds = parseSeconds(*value, false);
            if (!options.seconds) {
                return fail("--seconds needs a number of seconds above 0, not \"" + *value + "\"");
            }
        } else if (name == "--format") {
            if (*value == "y4m") {
                options.format = VideoFormat::y4m;
            } else if (*value == "nv12") {
                options.format = VideoFormat::nv12;
            } else {
                return fail("--format is y4m or nv12, not \"" + *value + "\"");
            }
        } else if (name == "--output") {
            if (value->empty()) {
                return fail("--output needs a file name or -");
            }
            options.output = *value;
        } else if (name == "--wait") {
            // Unlike --seconds, zero is accepted here.
            const auto seconds = parseSeconds(*value, true);
            if (!seconds) {
                return fail("--wait needs a number of seconds, not \"" + *value + "\"");
            }
            options.waitSeconds = *seconds;
        }
    }

    if (options.command == Command::record || options.command == Command::snapshot) {
        if (options.device.empty()) {
            return fail(command + " needs --device NAME|UID");
        }
    }
    // Checked only after all words are read, so the order of the two options does not matter.
    if (options.frames && options.seconds) {
        return fail("give --frames or --seconds, not both");
    }
    if (options.command == Command::snapshot) {
        // The check goes through seen, so snapshot needs an explicit --output even though "-" is
        // accepted as its value.
        if (seen.count("--output") == 0) {
            return fail("snapshot needs --output FILE.png");
        }
        // The picture is always a PNG: a name that promises something else
        // would be a lie in the file system.
        std::string suffix = options.output.size() >= 4
                                 ? options.output.substr(options.output.size() - 4)
                                 : std::string();
        // The suffix is lowercased, so "SHOT.PNG" passes. A name shorter than four characters gets
        // an empty suffix and fails unless it is "-".
        for (char& c : suffix) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        if (suffix != ".png" && options.output != "-") {
            return fail(
                "snapshot writes PNG pictures only: give --output a name ending in .png "
                "(or - for standard output), not \"" +
                options.output + "\"");
        }
    }
    return options;
}

}  // namespace orvik::capture
