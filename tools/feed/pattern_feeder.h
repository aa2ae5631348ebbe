#pragma once

#include "tools/feed/feed_options.h"

// orvik-feed --pattern: runs the host application's frame pusher without a
// window. When the pusher stops without being asked (its camera went away),
// looks for the camera every half second and starts the pusher again once
// it is back; a stop request ends the wait.
//
// Thread rules: the main thread; the pusher reports on its own queue.
class PatternFeeder {
public:
    explicit PatternFeeder(const FeedOptions& options) : options_(options) {}
    // The process's exit code.
    int run();

private:
    const FeedOptions options_;
};
