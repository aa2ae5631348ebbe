#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <optional>

namespace orvik::test {

// The normal user (nobody) that tests about a user's session run as when
// they are started as root: root is exempt from process caps, may open
// what the user cannot, and is not who uses the camera.
inline constexpr uid_t kNormalUser = 65534;

// Started as root, runs the current test again in a fresh copy of this
// executable as kNormalUser (no supplementary groups; with this process
// cap when given) and waits for it; its output goes where this process's
// goes. True when it ran the test there (a test failure here when the copy
// failed, skipped here when the copy skipped it): the caller returns. False
// when this process is not root: the caller runs the test itself.
bool rerunAsNormalUser(std::optional<rlim_t> processLimit = std::nullopt);

}  // namespace orvik::test
