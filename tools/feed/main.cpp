// orvik-feed: feeds a camera's sink stream from a video source (anything the
// FFmpeg libraries open) or with the host application's test pattern.
// `orvik-feed --help` lists the options; FeedOptions::usage() is that text.
// A video source is fed by orvik-feed-input (InputHelper), which this
// process becomes, so that the pattern feeder loads no FFmpeg.
//
// Exit codes: 0 done, 1 failure while feeding, 2 bad arguments or input,
// 3 no such camera.
#include <signal.h>

#include <string>

#include "tools/feed/feed_options.h"
#include "tools/feed/input_helper.h"
#include "tools/feed/pattern_feeder.h"
#include "tools/feed/stop_signal.h"

int main(int argc, char** argv) {
    const auto line = platform::foundation::CommandLine::parse({argv + 1, argv + argc},
                                                               FeedOptions::commandLineOptions());
    if (const auto status = line.finish("orvik-feed", FeedOptions::usage())) {
        return *status;
    }
    std::string problem;
    const auto options = FeedOptions::fromCommandLine(line, &problem);
    if (!options) {
        return platform::foundation::commandLineError("orvik-feed", problem, FeedOptions::usage());
    }
    if (!options->pattern) {
        return InputHelper::run(argv);
    }
    StopSignal::install();
    signal(SIGPIPE, SIG_IGN);
    return PatternFeeder(*options).run();
}
