/*
 * Checks that makeSystemExtensionError removes exactly one closing full stop from a description
 * and always keeps the given error code. Other endings stay as written.
 */
#include <gtest/gtest.h>

#include "platform/sysext/os_system_extension_error.h"

namespace orvik::test {
namespace {

using platform::sysext::makeSystemExtensionError;
using platform::sysext::OSSystemExtensionErrorInstallFailed;

// A description loses its one closing full stop (the host application adds
// ". " and its hint), nothing else.
TEST(SystemExtensionErrorTest, OnlyTheClosingFullStopGoes) {
    // Each row pairs an input with the text expected back. A doubled stop loses only one, a
    // three-dot run and a stop followed by a space are kept whole, and a lone stop becomes empty.
    const struct {
        const char* given;
        const char* kept;
    } cases[] = {
        {"Cannot write the install folder.", "Cannot write the install folder"},
        {"no closing stop", "no closing stop"},
        {"Cannot read /tmp/bundle..", "Cannot read /tmp/bundle."},
        {"Waiting for the manager...", "Waiting for the manager..."},
        {"Waiting for the manager…", "Waiting for the manager…"},
        {"ends in a space ", "ends in a space "},
        {"stop and space. ", "stop and space. "},
        {".", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        const auto error = makeSystemExtensionError(OSSystemExtensionErrorInstallFailed, c.given);
        EXPECT_EQ(error.localizedDescription, c.kept) << c.given;
        EXPECT_EQ(error.code, OSSystemExtensionErrorInstallFailed);
    }
}

}  // namespace
}  // namespace orvik::test
