#pragma once

#include <set>
#include <string>

namespace orvik::test {

// The fds open in this process, by number.
std::set<int> openFds();
// Text naming the fds in `after` that are not in `before` (with their targets).
std::string describeNewFds(const std::set<int>& before, const std::set<int>& after);

}  // namespace orvik::test
