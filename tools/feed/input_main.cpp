// orvik-feed-input: orvik-feed --input, in a program of its own so that the
// pattern feeder loads no FFmpeg (see InputHelper). orvik-feed becomes this
// program with the same arguments; it takes the same command line and
// speaks as orvik-feed.
//
// Exit codes: 0 done, 1 failure while feeding, 2 bad arguments or input,
// 3 no such camera.
#include <malloc.h>
#include <signal.h>

#include <string>

#include "tools/feed/feed_options.h"
#include "tools/feed/media_feeder.h"
#include "tools/feed/stop_signal.h"

int main(int argc, char** argv) {
    const auto line = platform::foundation::CommandLine::parse({argv + 1, argv + argc},
                                                               FeedOptions::commandLineOptions());
    if (const auto status = line.finish("orvik-feed", FeedOptions::usage())) {
        return *status;
    }
    std::string problem;
    const auto options = FeedOptions::fromCommandLine(line, &problem);
    if (!options || options->pattern) {
        return platform::foundation::commandLineError(
            "orvik-feed", options ? "--pattern is orvik-feed's own" : problem,
            FeedOptions::usage());
    }
    // Decoded and raw pictures come in buffers of megabytes, allocated and
    // freed for every frame; kept in the heap they are reused instead of
    // being mapped and faulted in afresh each time.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    StopSignal::install();
    signal(SIGPIPE, SIG_IGN);
    return MediaFeeder(*options).run();
}
