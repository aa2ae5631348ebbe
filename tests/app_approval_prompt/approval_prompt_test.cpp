/*
 * Checks the approval prompt's argument parser and how the prompt program exits. The table pairs
 * argument lists with the exact message expected, covering missing, empty, repeated and unknown
 * options and --help. The program test runs the built binary through runProgram. It expects exit
 * status 2 both for bad arguments and when every display variable is unset.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/sysext/approval_prompt/approval_arguments.h"
#include "tests/app_e2e/child_process.h"

namespace orvik::test {
namespace {

using platform::sysext::ApprovalArguments;

TEST(ApprovalArgumentsTest, EachOfTheThreeExactlyOnceWithAValue) {
    struct Case {
        std::vector<std::string> args;
        const char* error;  // nullptr: valid
    };
    // Option order does not matter, as the second case shows. An empty list reports --extension-id
    // as missing, and an empty string after an option counts as no value.
    const std::vector<Case> cases = {
        {{"--extension-id", "a.b.camera", "--extension-name", "Cam", "--app-name", "App"}, nullptr},
        {{"--app-name", "App Name", "--extension-id", "a.b.camera", "--extension-name", "Cam"},
         nullptr},
        {{}, "--extension-id is missing"},
        {{"--extension-id", "a.b.camera", "--extension-name", "Cam"}, "--app-name is missing"},
        {{"--extension-id", "a.b.camera", "--extension-name", "Cam", "--app-name"},
         "--app-name needs a value"},
        {{"--extension-id", "", "--extension-name", "Cam", "--app-name", "App"},
         "--extension-id needs a value"},
        {{"--extension-id", "x", "--extension-id", "y", "--extension-name", "Cam", "--app-name",
          "App"},
         "--extension-id given twice"},
        {{"--extension-id", "x", "--extension-name", "Cam", "--app-name", "App", "--allow"},
         "unknown option \"--allow\""},
        {{"--help"}, "--help and --version are not arguments of a request"},
    };
    for (const Case& c : cases) {
        platform::foundation::Error error;
        // A fresh Error is passed for each case; its domain and text are checked only where the
        // case expects parse to fail.
        const auto parsed = ApprovalArguments::parse(c.args, &error);
        EXPECT_EQ(parsed.has_value(), c.error == nullptr) << testing::PrintToString(c.args);
        if (c.error != nullptr) {
            EXPECT_EQ(error.domain, platform::sysext::ApprovalArgumentsErrorDomain);
            EXPECT_EQ(error.localizedDescription, c.error);
        }
    }
    // Parses again without an error pointer to check the parsed fields, including an application
    // name that contains a space.
    const auto parsed = ApprovalArguments::parse(cases[1].args);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->extensionId, "a.b.camera");
    EXPECT_EQ(parsed->extensionName, "Cam");
    EXPECT_EQ(parsed->appName, "App Name");
}

TEST(ApprovalPromptProgramTest, NoAnswerWithoutArgumentsOrDisplay) {
    // Bad arguments: 2, before any display is needed.
    EXPECT_EQ(runProgram({ORVIK_APPROVAL_PROMPT_PATH, "--extension-id", "a.b.camera"}), 2);
    // No display: 2, the request stays with orvik-ctl.
    EXPECT_EQ(runProgram({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM",
                          ORVIK_APPROVAL_PROMPT_PATH, "--extension-id", "a.b.camera",
                          "--extension-name", "Cam", "--app-name", "App"}),
              2);
}

}  // namespace
}  // namespace orvik::test
