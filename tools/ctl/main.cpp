// orvik-ctl: the platform's control tool for the extension manager and
// camera access. See `orvik-ctl --help`.
#include <iostream>
#include <string>
#include <vector>

#include "tools/ctl/ctl_command.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return orvik::ctl::runCtlCommand(args, std::cout, std::cerr);
}
