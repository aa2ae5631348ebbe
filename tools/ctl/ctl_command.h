#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace orvik::ctl {

// Exit statuses of orvik-ctl.
inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// Runs one orvik-ctl command line (without the program name), writing what
// it has to say to out and failures to err; returns the exit status.
int runCtlCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace orvik::ctl
