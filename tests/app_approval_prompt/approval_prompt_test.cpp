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
        bool valid;
    };
    const std::vector<Case> cases = {
        {{"--extension-id", "a.b.camera", "--extension-name", "Cam", "--app-name", "App"}, true},
        {{"--app-name", "App Name", "--extension-id", "a.b.camera", "--extension-name", "Cam"},
         true},
        {{}, false},
        {{"--extension-id", "a.b.camera", "--extension-name", "Cam"}, false},
        {{"--extension-id", "a.b.camera", "--extension-name", "Cam", "--app-name"}, false},
        {{"--extension-id", "", "--extension-name", "Cam", "--app-name", "App"}, false},
        {{"--extension-id", "x", "--extension-id", "y", "--extension-name", "Cam", "--app-name",
          "App"},
         false},
        {{"--extension-id", "x", "--extension-name", "Cam", "--app-name", "App", "--allow"}, false},
    };
    for (const Case& c : cases) {
        std::string error;
        const auto parsed = ApprovalArguments::parse(c.args, &error);
        EXPECT_EQ(parsed.has_value(), c.valid) << testing::PrintToString(c.args);
        EXPECT_EQ(error.empty(), c.valid) << error;
    }
    std::string error;
    const auto parsed = ApprovalArguments::parse(cases[1].args, &error);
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
