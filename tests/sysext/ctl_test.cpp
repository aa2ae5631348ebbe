// orvik-ctl as a process: its exit statuses and what it prints.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "tests/camera_process/camera_process.h"
#include "tests/sysext/manager_fixture.h"

namespace orvik::test {
namespace {

using namespace std::chrono_literals;

// status stays -1 when orvik-ctl could not start or did not exit by itself. An exit status check
// then fails as well as the ADD_FAILURE.
struct CtlRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs orvik-ctl with its output and error streams sent to files, waits up to 60 seconds, then
// reads both files back. Every call writes to the same ctl.out and ctl.err, so calls must not
// overlap.
CtlRun runCtl(const ManagerEnvironment& env, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {CameraProcess::buildPath("tools/ctl/orvik-ctl")};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess::Options options;
    options.standardOutput = env.folder() + "/ctl.out";
    options.standardError = env.folder() + "/ctl.err";
    std::string error;
    auto child = ChildProcess::spawn(argv, options, &error);
    CtlRun run;
    if (!child) {
        ADD_FAILURE() << error;
        return run;
    }
    const auto status = child->wait(60s);
    // Ending on a signal counts as not exiting, because status->code is only meaningful after a
    // normal exit.
    if (!status || !status->exited) {
        ADD_FAILURE() << "orvik-ctl did not end by itself";
        return run;
    }
    run.status = status->code;
    run.out = readFile(options.standardOutput);
    run.err = readFile(options.standardError);
    return run;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Each argument list is malformed in a different way: nothing at all, a missing or unknown verb, a
// bad on/off value, a missing identifier, an extra argument, or an unknown command. Every one must
// exit with 2 and print the usage line on stderr.
TEST(CtlTest, BadArgumentsExitWithTwo) {
    ManagerEnvironment env;
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"extensions"},
        {"extensions", "frobnicate"},
        {"extensions", "developer-mode", "maybe"},
        {"extensions", "approve"},
        {"extensions", "list", "extra"},
        {"camera-access", "grant"},
        {"camera-access", "allow", "org.example.App"},
        {"something", "else"},
    };
    for (const auto& args : cases) {
        const CtlRun run = runCtl(env, args);
        EXPECT_EQ(run.status, 2) << ::testing::PrintToString(args);
        EXPECT_TRUE(contains(run.err, "usage: orvik-ctl")) << run.err;
    }
}

// A caller whose standard streams are closed still starts a manager that
// listens and logs: the fds it hands over are then 0 to 3 of its own.
TEST(CtlTest, StartsTheManagerWhenItsOwnStandardStreamsAreClosed) {
    ManagerEnvironment env;
    const std::string ctl = CameraProcess::buildPath("tools/ctl/orvik-ctl");
    std::string error;
    // sh closes fds 0, 1 and 2 and then execs orvik-ctl, passed as $0, so orvik-ctl starts without
    // any standard stream. The manager's own log file is the only evidence that it started.
    auto child = ChildProcess::spawn(
        {"/bin/sh", "-c", "exec \"$0\" extensions developer-mode on <&- >&- 2>&-", ctl},
        ChildProcess::Options{}, &error);
    ASSERT_TRUE(child) << error;
    const auto status = child->wait(60s);
    ASSERT_TRUE(status && status->exited) << "orvik-ctl did not end by itself";
    EXPECT_EQ(status->code, 0);
    const std::string log = readFile(env.folder() + "/state/orvik/sysext/orvik-sysextd.log");
    EXPECT_TRUE(contains(log, "extension manager listening")) << log;
}

TEST(CtlTest, ExtensionCommandsPrintEachCallbackAndExitWithTheOutcome) {
    ManagerEnvironment env;
    ASSERT_EQ(runCtl(env, {"extensions", "developer-mode", "on"}).status, 0);
    const std::string app = env.makeAppBundle("Camera", "1.0", "5");

    // A successful activation prints exactly two lines, the request and the result, and exits with
    // 0.
    CtlRun run = runCtl(env, {"extensions", "activate", app});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              "Activation requested for " + kCameraIdentifier + "\nFinished with result 0.\n");

    run = runCtl(env, {"extensions", "list"});
    EXPECT_EQ(run.status, 0);
    // Each list line holds the identifier, two spaces, the version with the build in parentheses,
    // and the running state with its pid.
    EXPECT_TRUE(contains(run.out, kCameraIdentifier + "  1.0 (5)  running (pid ")) << run.out;

    // The same version and build again: kept, so the request fails.
    run = runCtl(env, {"extensions", "activate", app});
    // Activating the same version and build again keeps the installed copy. The exit status is 1,
    // the reason goes to stdout and the failed request to stderr.
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(contains(run.out, "Extension 1.0 (5) is already installed; keeping it."))
        << run.out;
    EXPECT_TRUE(
        contains(run.err, "Request failed: OSSystemExtensionErrorDomain 11 request canceled"))
        << run.err;

    // An extension bundle named directly, with another build: replaced.
    const std::string newer = env.makeAppBundle("Newer", "1.0", "6");
    // extensionBundlePath gives the extension inside the Newer application, so a bare extension
    // bundle is accepted too; build 6 replaces build 5.
    run = runCtl(env, {"extensions", "activate", ManagerEnvironment::extensionBundlePath(newer)});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(contains(run.out, "Replacing extension 1.0 (5) with 1.0 (6)")) << run.out;

    // A relative path is the caller's, not the manager's.
    const std::string older = env.makeAppBundle("Older", "0.5", "1");
    // The working directory is restored before any check, so a failure does not leave later runs
    // in the apps folder. The replacement by 0.5 (1) also shows that a lower version still
    // replaces the installed one.
    const std::string here = std::filesystem::current_path().string();
    ASSERT_EQ(::chdir((env.folder() + "/apps").c_str()), 0);
    run = runCtl(env, {"extensions", "activate", "Older.app"});
    ASSERT_EQ(::chdir(here.c_str()), 0);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(contains(run.out, "Replacing extension 1.0 (6) with 0.5 (1)")) << run.out;

    run = runCtl(env, {"extensions", "activate", env.folder() + "/nothing-here"});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(contains(run.err, "neither an application")) << run.err;

    // The first deactivation succeeds. Repeating it, once nothing is installed, exits with 1 and a
    // failure in the error domain.
    run = runCtl(env, {"extensions", "deactivate", kCameraIdentifier});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              "Deactivation requested for " + kCameraIdentifier + "\nFinished with result 0.\n");

    run = runCtl(env, {"extensions", "deactivate", kCameraIdentifier});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(contains(run.err, "Request failed: OSSystemExtensionErrorDomain 4")) << run.err;

    // Approving an identifier that has no waiting request is an error with exit status 1.
    run = runCtl(env, {"extensions", "approve", "org.example.none"});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(contains(run.err, "no extension org.example.none is waiting for approval"))
        << run.err;
}

// A request queued behind one that waits for approval says so at once, and
// how to go on; approving the first lets both run.
TEST(CtlTest, ARequestBehindOneWaitingForApprovalSaysWhatItWaitsFor) {
    ManagerEnvironment env;
    const std::string ctl = CameraProcess::buildPath("tools/ctl/orvik-ctl");
    const std::string app = env.makeAppBundle("Camera", "1.0", "5");
    const std::string newer = env.makeAppBundle("Newer", "1.0", "6");
    // The child is kept together with its stdout path, so the output can be polled while orvik-ctl
    // is still running.
    struct Running {
        std::unique_ptr<ChildProcess> child;
        std::string out;
    };
    // The lambda returns a value, so it uses EXPECT, which cannot return early. Its callers then
    // ASSERT on the child.
    auto start = [&](const std::string& name, const std::string& bundle) {
        ChildProcess::Options options;
        options.standardOutput = env.folder() + "/" + name + ".out";
        options.standardError = env.folder() + "/" + name + ".err";
        std::string error;
        Running running{
            ChildProcess::spawn({ctl, "extensions", "activate", bundle}, options, &error),
            options.standardOutput};
        EXPECT_TRUE(running.child) << error;
        return running;
    };
    Running first = start("first", app);
    ASSERT_TRUE(first.child);
    // The second request starts only after the first has reached "Needs approval", so that it
    // queues behind a request that is waiting for approval.
    ASSERT_TRUE(waitFor([&] { return contains(readFile(first.out), "Needs approval"); }, 60s))
        << readFile(first.out);
    Running second = start("second", newer);
    ASSERT_TRUE(second.child);
    const std::string waiting =
        "Waiting for an earlier activation of " + kCameraIdentifier +
        ", which waits for approval: allow or deny it in the approval dialog, or run "
        "`orvik-ctl extensions approve " +
        kCameraIdentifier + "`. Ctrl+C stops waiting here (the request still runs in its turn).\n";
    ASSERT_TRUE(waitFor([&] { return contains(readFile(second.out), waiting); }, 60s))
        << readFile(second.out);

    // One approval has to release both requests, and both orvik-ctl processes must then exit with
    // 0 within 60 seconds.
    const CtlRun approve = runCtl(env, {"extensions", "approve", kCameraIdentifier});
    EXPECT_EQ(approve.status, 0) << approve.err;
    for (Running* running : {&first, &second}) {
        const auto status = running->child->wait(60s);
        ASSERT_TRUE(status && status->exited) << "orvik-ctl did not end by itself";
        EXPECT_EQ(status->code, 0) << readFile(running->out);
    }
    // Only the queued request prints the waiting notice. The second request's replacement of build
    // 5 by build 6 shows that it ran after the first one finished.
    EXPECT_FALSE(contains(readFile(first.out), "Waiting for")) << readFile(first.out);
    EXPECT_TRUE(contains(readFile(second.out), "Replacing extension 1.0 (5) with 1.0 (6)"))
        << readFile(second.out);
}

// With nothing to look after and nobody connected, the manager leaves by
// itself, and the next orvik-ctl starts it again. An installed extension
// keeps it, even while the extension's process is down between restarts.
TEST(CtlTest, IdleManagerLeavesByItselfAndIsStartedAgainOnDemand) {
    ManagerEnvironment env;
    // The idle exit after 300 ms is short, so the manager started below leaves quickly when no
    // client connects.
    env.setVariable("ORVIK_SYSEXTD_IDLE_EXIT_MS", "300");
    // Longer than the idle delay: a restart after it shows the manager stayed.
    env.setVariable("ORVIK_SYSEXTD_RESTART_DELAY_MS", "1500");
    // Equal minimum and maximum restart delays make every restart take exactly 1500 ms, longer
    // than the idle delay.
    env.setVariable("ORVIK_SYSEXTD_RESTART_DELAY_MAX_MS", "1500");
    const std::string managerLog = env.folder() + "/state/orvik/sysext/orvik-sysextd.log";

    ChildProcess::Options options;
    options.standardError = env.folder() + "/first-manager.log";
    std::string error;
    // The manager is started directly, with no client. It must exit with 0 by itself, log the idle
    // line and remove its socket.
    auto first = ChildProcess::spawn({CameraProcess::buildPath("platform/sysext/orvik-sysextd")},
                                     options, &error);
    ASSERT_TRUE(first) << error;
    const auto status = first->wait(60s);
    ASSERT_TRUE(status && status->exited) << "the manager did not leave by itself";
    EXPECT_EQ(status->code, 0);
    // Started by hand, it logs to its own file all the same.
    EXPECT_TRUE(contains(readFile(managerLog), "no client for 300 ms: the extension manager exits"))
        << readFile(managerLog);
    EXPECT_FALSE(std::filesystem::exists(env.runtimeDirectory() + "/sysextd.sock"));

    // This orvik-ctl finds no manager running and starts a new one.
    ASSERT_EQ(runCtl(env, {"extensions", "developer-mode", "on"}).status, 0);
    const std::string app = env.makeAppBundle("Camera", "1.0", "5");
    CtlRun run = runCtl(env, {"extensions", "activate", app});
    ASSERT_EQ(run.status, 0) << run.err;
    // The pid is kept so that later the test can show the same manager stayed through the
    // extension's restart.
    const auto manager = env.managerPid();
    ASSERT_TRUE(manager) << readFile(managerLog);
    ASSERT_TRUE(waitForCameraListed()) << env.extensionLog(kCameraIdentifier);
    const std::vector<pid_t> before = env.extensionProcesses();
    ASSERT_FALSE(before.empty());
    // Killing the extension's lead process leaves the manager with nothing running for 1500 ms.
    // The restarted process is detected when the first process listed is not one of the old pids.
    const auto leader = statusOf(kCameraIdentifier);
    ASSERT_TRUE(leader && leader->pid > 0);
    ASSERT_EQ(::kill(static_cast<pid_t>(leader->pid), SIGKILL), 0);
    // Watched through /proc, not through the manager: a client would keep it.
    EXPECT_TRUE(waitFor(
        [&] {
            const std::vector<pid_t> now = env.extensionProcesses();
            return !now.empty() &&
                   std::find(before.begin(), before.end(), now.front()) == before.end();
        },
        60s))
        << readFile(managerLog);
    // The same pid shows the manager did not leave during the 1500 ms gap, even though its idle
    // limit is only 300 ms.
    EXPECT_EQ(env.managerPid(), manager);

    // Once the extension is deactivated, the manager has nothing to look after and must exit
    // within 60 seconds.
    run = runCtl(env, {"extensions", "deactivate", kCameraIdentifier});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(waitFor([&] { return !env.managerPid(); }, 60s)) << readFile(managerLog);
    EXPECT_TRUE(contains(readFile(managerLog), "the extension manager exits"));
}

// orvik-ctl reads an info file only as the manager does: a link to an
// endless device, a fifo or an oversized file ends it at once with a clear
// error, and no request is made.
TEST(CtlTest, ActivateRefusesAnInfoFileThatIsNoSmallRegularFile) {
    ManagerEnvironment env;
    // damage creates something at the Info.json path after the regular file is removed.
    // throughTheApplication decides whether orvik-ctl is given the application or the extension
    // bundle.
    struct Case {
        const char* name;
        std::function<void(const std::string& info)> damage;
        bool throughTheApplication;
        const char* says;
    };
    const Case cases[] = {
        {"a link to /dev/zero",
         [](const std::string& info) { std::filesystem::create_symlink("/dev/zero", info); }, false,
         "is not a regular file"},
        {"a link to /dev/zero inside an application",
         [](const std::string& info) { std::filesystem::create_symlink("/dev/zero", info); }, true,
         "is not a regular file"},
        {"a fifo", [](const std::string& info) { ::mkfifo(info.c_str(), 0600); }, false,
         "is not a regular file"},
        {"over 64 KiB",
         [](const std::string& info) {
             // 70 KiB of 'x' makes the file larger than the 64 KiB limit, while it stays valid
             // JSON with the right identifier.
             std::ofstream(info) << "{\"CFBundleIdentifier\": \"" << kCameraIdentifier
                                 << "\", \"x\": \"" << std::string(70 * 1024, 'x') << "\"}";
         },
         false, "is larger than"},
    };
    // n gives each case its own application name, so the bundles do not overwrite each other.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string app = env.makeAppBundle("Odd" + std::to_string(n++), "1.0", "5");
        const std::string extension = ManagerEnvironment::extensionBundlePath(app);
        std::filesystem::remove(extension + "/Contents/Info.json");
        c.damage(extension + "/Contents/Info.json");
        const CtlRun run =
            runCtl(env, {"extensions", "activate", c.throughTheApplication ? app : extension});
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(contains(run.err, c.says)) << run.err;
        // No "requested" line on stdout means no request was made. After all cases the check below
        // also confirms that nothing was installed under the identifier.
        EXPECT_FALSE(contains(run.out, "requested")) << run.out;
    }
    EXPECT_FALSE(std::filesystem::exists(env.installRoot() + "/" + kCameraIdentifier));
}

// A decision is listed per application when a name is given, or for all applications otherwise.
// After a reset, the store lists "no decisions".
TEST(CtlTest, CameraAccessCommandsChangeTheStore) {
    ManagerEnvironment env;
    const std::string app = "org.example.Viewer";
    EXPECT_EQ(runCtl(env, {"camera-access", "list", app}).out, app + "  camera not determined\n");
    EXPECT_EQ(runCtl(env, {"camera-access", "grant", app}).status, 0);
    EXPECT_EQ(runCtl(env, {"camera-access", "list", app}).out, app + "  camera granted\n");
    EXPECT_EQ(runCtl(env, {"camera-access", "deny", app}).status, 0);
    EXPECT_EQ(runCtl(env, {"camera-access", "list"}).out, app + "  camera denied\n");
    EXPECT_EQ(runCtl(env, {"camera-access", "reset", app}).status, 0);
    EXPECT_EQ(runCtl(env, {"camera-access", "list"}).out, "no decisions\n");

    // A corrupt store is reported, not guessed at; a decision replaces it.
    std::ofstream(env.folder() + "/config/orvik/camera-access.json") << "{\"applications\": 3";
    // A store that cannot be parsed makes list fail with status 1. A later grant still succeeds
    // and replaces the damaged content.
    CtlRun run = runCtl(env, {"camera-access", "list"});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(contains(run.err, "corrupt")) << run.err;
    EXPECT_EQ(runCtl(env, {"camera-access", "grant", app}).status, 0);
    EXPECT_EQ(runCtl(env, {"camera-access", "list"}).out, app + "  camera granted\n");
}

}  // namespace
}  // namespace orvik::test
