#pragma once

#include <chrono>

// SIGINT and SIGTERM as a stop request that every wait of the feeder sees at
// once: the handler sets a flag and writes to a pipe that waits poll on, and
// when another thread took the signal it passes it on to the main thread so
// that a blocking read there returns with EINTR (its loop then sees the flag).
//
// Thread rules: install() once, from the main thread, before any wait;
// requested() and waitFor() are callable from any thread.
class StopSignal {
public:
    StopSignal() = delete;

    static void install();
    static bool requested();
    // Waits for `duration` or until a stop is requested; false when stopped.
    static bool waitFor(std::chrono::nanoseconds duration);
    // Waits until `deadline`; false when a stop came first.
    static bool waitUntil(std::chrono::steady_clock::time_point deadline);
    // The stop request without a signal (tests and error paths).
    static void request();
};
