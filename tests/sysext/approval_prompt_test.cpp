// The approval prompt contract: with a display, the manager runs
// orvik-approval-prompt --extension-id ID --extension-name NAME --app-name APP;
// exit 0 approves, 1 denies, anything else leaves the request waiting.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/sysext/extension_manager_control.h"
#include "platform/sysext/os_system_extension_error.h"
#include "tests/camera_process/camera_process.h"
#include "tests/sysext/manager_fixture.h"

namespace orvik::test {
namespace {

using namespace platform::sysext;
using namespace std::chrono_literals;

// The script named by ORVIK_APPROVAL_PROMPT writes its arguments to prompt.sh.args and exits with
// the number it reads from prompt.sh.exit, because $0 is the script's own path. Each case can
// therefore pick the exit status by rewriting that file before it submits.
TEST(ApprovalPromptTest, ExitStatusApprovesDeniesOrLeavesWaiting) {
    ManagerEnvironment env;
    const std::string script = env.folder() + "/prompt.sh";
    std::ofstream(script) << "#!/bin/sh\n"
                             "echo \"$@\" > \"$0.args\"\n"
                             "exit $(cat \"$0.exit\")\n";
    ::chmod(script.c_str(), 0755);
    ::setenv("ORVIK_APPROVAL_PROMPT", script.c_str(), 1);
    ::setenv("DISPLAY", ":orvik-test", 1);  // the manager started next inherits both

    struct Case {
        const char* exitStatus;
        const char* identifier;
        std::vector<std::string> events;  // once the prompt has ended
    };
    // The statuses 0, 1 and 7 each cover one branch of the contract: approved and finished, denied
    // with the authorization error, and left waiting with only the "approval" event.
    const Case cases[] = {
        {"0", "org.quorvane.test.allowed", {"approval", "finished 0"}},
        {"1",
         "org.quorvane.test.denied",
         {"approval", "failed " + std::to_string(OSSystemExtensionErrorAuthorizationDenied)}},
        {"7", "org.quorvane.test.unanswered", {"approval"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identifier);
        // The exit file is read when the prompt runs, so it is written before submitting. The old
        // args file is removed so that the check below reads this case's arguments and not the
        // previous case's.
        std::ofstream(script + ".exit") << c.exitStatus << "\n";
        ::unlink((script + ".args").c_str());
        const std::string bundle = env.folder() + "/" + c.identifier + "/Probe.systemextension";
        env.makeExtensionBundle(bundle, c.identifier, "1", "1",
                                CameraProcess::buildPath("tests/sysext/sysext_sandbox_probe"));
        auto delegate = submitActivation(bundle, true, c.identifier);
        ASSERT_TRUE(delegate->waitForEvent("approval"));
        // Only answered cases end by themselves. An unanswered request never ends, so the
        // manager's log is polled for up to 60 seconds instead.
        if (c.events.size() > 1) {
            ASSERT_TRUE(delegate->waitForEnd());
        } else {
            // No answer: the request waits; the log says so once the prompt ended.
            ASSERT_TRUE(waitFor(
                [&] {
                    return readFile(env.folder() + "/state/orvik/sysext/orvik-sysextd.log")
                               .find(std::string(c.identifier) + " stays waiting") !=
                           std::string::npos;
                },
                60s));
        }
        EXPECT_EQ(delegate->events(), c.events);
        // echo joins the six contract arguments with single spaces and adds a newline, which gives
        // exactly this line.
        EXPECT_EQ(readFile(script + ".args"),
                  std::string("--extension-id ") + c.identifier +
                      " --extension-name sysext_sandbox_probe --app-name " +
                      "sysext_manager_tests\n");
        if (c.events.back() ==
            "failed " + std::to_string(OSSystemExtensionErrorAuthorizationDenied)) {
            EXPECT_NE(delegate->error()->localizedDescription.find("denied by the user"),
                      std::string::npos);
        }
        // Only the waiting case gets here. Approving it through the control call afterwards must
        // still finish it with result 0.
        if (c.events.size() == 1) {
            std::string message;
            platform::foundation::Error error;
            ASSERT_TRUE(ExtensionManagerControl::approve(c.identifier, &message, &error))
                << error.localizedDescription;
            ASSERT_TRUE(delegate->waitForEnd());
            EXPECT_EQ(delegate->events().back(), "finished 0");
        }
    }
}

}  // namespace
}  // namespace orvik::test
