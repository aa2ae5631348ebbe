#pragma once

// Shared by the fuzz targets: the checks that run after every input.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace orvik::fuzz {

// Every fd an input brought in must be closed when the input is done. The
// lowest free fd number tells: it climbs when fds leak. The margin leaves
// room for files the fuzzer itself keeps open; a leak per input passes it
// within a few dozen inputs.
inline void checkNoFdLeak() {
    static int baseline = -1;
    const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (probe < 0) {
        return;
    }
    ::close(probe);
    if (baseline < 0) {
        baseline = probe;
    } else if (probe > baseline + 32) {
        std::fprintf(stderr, "fd leak: lowest free fd went from %d to %d\n", baseline, probe);
        std::abort();
    }
}

// A property of the code under test did not hold.
[[noreturn]] inline void violated(const char* what) {
    std::fprintf(stderr, "invariant violated: %s\n", what);
    std::abort();
}

}  // namespace orvik::fuzz
