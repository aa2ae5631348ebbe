// On-CPU time of another process, for the bench programs that start the
// camera extension and measure it over a window.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace orvik::bench {

// The sum of the process's threads' run time from
// /proc/<pid>/task/*/schedstat, in nanoseconds (where /proc/<pid>/stat
// counts 10 ms ticks). 0 when the process is gone.
inline std::uint64_t schedCpuNanoseconds(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::uint64_t total = 0;
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr) {
        return 0;
    }
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') {
            std::ifstream in(tasks + "/" + entry->d_name + "/schedstat");
            std::uint64_t running = 0;
            if (in >> running) {
                total += running;
            }
        }
    }
    closedir(dir);
    return total;
}

// Context switches summed over the process's threads: voluntary ones are its
// wake-ups, involuntary ones the times the scheduler took the CPU away.
struct Switches {
    std::uint64_t voluntary = 0;
    std::uint64_t involuntary = 0;
};

inline Switches contextSwitches(pid_t pid) {
    Switches total;
    std::error_code error;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream in(task.path() / "status");
        std::string line;
        while (std::getline(in, line)) {
            unsigned long long n = 0;
            if (std::sscanf(line.c_str(), "voluntary_ctxt_switches: %llu", &n) == 1) {
                total.voluntary += n;
            } else if (std::sscanf(line.c_str(), "nonvoluntary_ctxt_switches: %llu", &n) == 1) {
                total.involuntary += n;
            }
        }
    }
    return total;
}

}  // namespace orvik::bench
