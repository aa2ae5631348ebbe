// The manager runs extensions sandboxed: no new privileges, and Landlock
// keeps them out of the user's home while their own folder stays writable.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "platform/sysext/daemon/extension_sandbox.h"
#include "platform/sysext/extension_manager_control.h"
#include "tests/camera_process/camera_process.h"
#include "tests/sysext/manager_fixture.h"

namespace orvik::test {
namespace {

using namespace platform::sysext;
using namespace std::chrono_literals;

const std::string kStubborn = "org.quorvane.test.stubborn";

TEST(SandboxTest, ExtensionCannotOpenFilesInTheHomeFolder) {
    ManagerEnvironment env;
    std::ofstream(env.folder() + "/home/secret.txt") << "not for extensions\n";
    const std::string identifier = "org.quorvane.test.probe";
    const std::string bundle = env.folder() + "/probe/Probe.systemextension";
    env.makeExtensionBundle(bundle, identifier, "1", "1",
                            CameraProcess::buildPath("tests/sysext/sysext_sandbox_probe"));
    std::string message;
    std::string error;
    ASSERT_TRUE(ExtensionManagerControl::setDeveloperMode(true, &message, &error)) << error;
    auto delegate = submitActivation(bundle, true, identifier);
    ASSERT_TRUE(delegate->waitForEnd());
    ASSERT_EQ(delegate->events().back(), "finished 0");
    ASSERT_TRUE(waitFor(
        [&] { return env.extensionLog(identifier).find("probe ready") != std::string::npos; }, 60s))
        << env.extensionLog(identifier);
    const std::string log = env.extensionLog(identifier);
    EXPECT_NE(log.find("no-new-privs: 1"), std::string::npos) << log;
    EXPECT_NE(log.find("inherited-fds: 0"), std::string::npos)
        << log;  // no socket or lock of the manager's
    EXPECT_NE(log.find("work-write: allowed"), std::string::npos) << log;
    EXPECT_NE(log.find("system-read: allowed"), std::string::npos) << log;
    if (ExtensionSandbox::landlockAbi() == 0) {
        GTEST_SKIP() << "this kernel has no Landlock";
    }
    EXPECT_NE(log.find("home-read: Permission denied"), std::string::npos) << log;
    EXPECT_NE(log.find("home-write: Permission denied"), std::string::npos) << log;

    auto removal = submitDeactivation(identifier);
    ASSERT_TRUE(removal->waitForEnd());
    EXPECT_EQ(removal->events().back(), "finished 0");
}

// Installs (developer mode) a probe that ignores SIGTERM, as build `build`
// of org.quorvane.test.stubborn; the manager started here stops an
// extension with a grace period of `grace`.
void installStubbornProbe(const ManagerEnvironment& env, const std::string& build,
                          const char* grace) {
    ::setenv("ORVIK_SYSEXTD_STOP_GRACE_MS", grace, 1);  // for the manager started next
    const std::string bundle = env.folder() + "/stubborn" + build + "/Stubborn.systemextension";
    const std::string program = env.folder() + "/stubborn_probe";
    if (!std::filesystem::exists(program)) {
        std::filesystem::copy_file(CameraProcess::buildPath("tests/sysext/sysext_sandbox_probe"),
                                   program);
    }
    env.makeExtensionBundle(bundle, kStubborn, "1", build, program);
    std::string message;
    std::string error;
    const bool set = ExtensionManagerControl::setDeveloperMode(true, &message, &error);
    ::unsetenv("ORVIK_SYSEXTD_STOP_GRACE_MS");
    ASSERT_TRUE(set) << error;
    auto delegate = submitActivation(bundle, true, kStubborn);
    ASSERT_TRUE(delegate->waitForEnd());
    ASSERT_EQ(delegate->events().back(), "finished 0");
    ASSERT_TRUE(waitFor(
        [&] { return env.extensionLog(kStubborn).find("probe ready") != std::string::npos; }, 60s));
}

TEST(SandboxTest, AnExtensionThatIgnoresSigtermIsKilledAfterTheGracePeriod) {
    ManagerEnvironment env;
    ASSERT_NO_FATAL_FAILURE(installStubbornProbe(env, "1", "200"));

    auto removal = submitDeactivation(kStubborn);
    ASSERT_TRUE(removal->waitForEnd());
    EXPECT_EQ(removal->events().back(), "finished 0");
    EXPECT_TRUE(env.extensionProcesses().empty());
    EXPECT_NE(readFile(env.folder() + "/state/orvik/sysext/orvik-sysextd.log")
                  .find("did not stop within the grace period"),
              std::string::npos);
}

// A manager told to stop while a replacement waits for the old copy to
// stop must still end, and start nothing on its way out (no extension
// would stop it again).
TEST(SandboxTest, TheManagerEndsWhileAReplacedExtensionIsStopping) {
    ManagerEnvironment env;
    ASSERT_NO_FATAL_FAILURE(installStubbornProbe(env, "1", "1000"));
    const std::string newer = env.folder() + "/stubborn2/Stubborn.systemextension";
    env.makeExtensionBundle(newer, kStubborn, "1", "2", env.folder() + "/stubborn_probe");
    auto replacement = submitActivation(newer, true, kStubborn);
    ASSERT_TRUE(waitFor(
        [&] { return env.extensionLog(kStubborn).find("ignored SIGTERM") != std::string::npos; },
        60s));
    const auto manager = env.managerPid();
    ASSERT_TRUE(manager);
    ::kill(*manager, SIGTERM);

    EXPECT_TRUE(waitFor([&] { return !env.managerPid(); }, 60s)) << "the manager did not end";
    ASSERT_TRUE(replacement->waitForEnd());
    EXPECT_TRUE(env.extensionProcesses().empty());
}

}  // namespace
}  // namespace orvik::test
