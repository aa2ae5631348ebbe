// The extension manager as real processes: orvik-sysextd started by the
// client library, the real camera extension inside bundles in a private
// folder, the camera seen through the camera client library.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/cmio/wire/runtime_dir.h"
#include "platform/media/unique_fd.h"
#include "platform/sysext/extension_manager_control.h"
#include "platform/sysext/manager_protocol.h"
#include "platform/sysext/os_system_extension_error.h"
#include "tests/camera_process/camera_process.h"
#include "tests/sysext/manager_fixture.h"

namespace orvik::test {
namespace {

namespace fs = std::filesystem;
using namespace platform::sysext;
using namespace std::chrono_literals;

// Turns the manager's developer mode on or off through the control call. ASSERT_TRUE can only
// return from this void helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to end the case. In
// the cases here, an activation made with developer mode on finishes with no "approval" event.
void setDeveloperMode(bool enabled) {
    std::string message;
    platform::foundation::Error error;
    ASSERT_TRUE(ExtensionManagerControl::setDeveloperMode(enabled, &message, &error))
        << error.localizedDescription;
}

// Runs an activation to its end and expects it to finish with result 0.
// Callers wrap these helpers in ASSERT_NO_FATAL_FAILURE, so that a failure
// ends the case instead of running on against a manager in an odd state.
void activateAndExpectSuccess(const std::string& app) {
    auto delegate = submitActivation(app);
    ASSERT_TRUE(delegate->waitForEnd());
    // waitForEnd returned true only after a finished or failed event was recorded, so back()
    // always has an element. Only the last event is checked, so a "replace" question before
    // "finished 0" still passes.
    ASSERT_EQ(delegate->events().back(), "finished 0")
        << (delegate->error() ? delegate->error()->localizedDescription : "");
}

// Names `name` as the bundle's executable and puts a copy of its executable
// where that name leads from Contents/MacOS.
void nameExecutable(const std::string& extension, const std::string& name) {
    // Writes version 2.0 (9), the same versions the faulty-bundle cases give makeAppBundle, so the
    // executable name is the only thing that differs.
    std::ofstream(extension + "/Contents/Info.json")
        << "{\"CFBundleIdentifier\": \"" << kCameraIdentifier << "\", \"CFBundleExecutable\": \""
        << name << "\", \"CFBundleShortVersionString\": \"2.0\", \"CFBundleVersion\": \"9\"}";
    // lexically_normal folds the ".." parts. For example "../x" leads to Contents/x,
    // "../../bin/sh" leads to bin/sh at the bundle root, and "a/b" leads to Contents/MacOS/a/b.
    const fs::path target = fs::path(extension + "/Contents/MacOS/" + name).lexically_normal();
    // "." and ".." normalize to Contents/MacOS and Contents, which already exist as folders, so
    // nothing is copied for them.
    if (!fs::exists(target)) {
        // Needed for "a/b", whose folder a does not exist yet.
        fs::create_directories(target.parent_path());
        // A real executable sits where the name leads, so a refusal can only come from the name
        // check and not from a missing file.
        fs::copy_file(extension + "/Contents/MacOS/QuorvaneOrvikCamera", target);
    }
}

// Each case gets a fresh environment, made before the body and dropped after it. Dropping it stops
// the manager, kills leftover extension processes and restores the variables, so no case sees
// another's state.
class ManagerTest : public ::testing::Test {
protected:
    ManagerEnvironment env;
};

TEST_F(ManagerTest, DeveloperModeInstallsRunsAndRemovesTheCamera) {
    // With developer mode on, the first install runs without waiting for approval, which is why
    // the events below hold only "finished 0".
    ASSERT_NO_FATAL_FAILURE(setDeveloperMode(true));
    const std::string app = env.makeAppBundle("Camera", "1.0", "5");
    auto delegate = submitActivation(app);
    ASSERT_TRUE(delegate->waitForEnd());
    // There is exactly one event: no replacement question because nothing was installed, and no
    // approval step.
    EXPECT_EQ(delegate->events(), std::vector<std::string>{"finished 0"});
    EXPECT_TRUE(delegate->allOnQueue());
    // If the camera never shows up, the extension's own log is printed with the failure.
    ASSERT_TRUE(waitForCameraListed()) << env.extensionLog(kCameraIdentifier);

    const auto status = statusOf(kCameraIdentifier);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, "running");
    EXPECT_EQ(status->bundleShortVersion, "1.0");
    EXPECT_EQ(status->bundleVersion, "5");
    // The installed copy lives under the install root in a folder named by the identifier.
    EXPECT_TRUE(fs::exists(env.installRoot() + "/" + kCameraIdentifier + "/Contents/Info.json"));
    // An autostart entry exists once something is installed; after the removal it must be gone
    // again.
    EXPECT_TRUE(fs::exists(env.autostartPath()));
    // Exactly one process runs from the install root: the camera extension.
    EXPECT_EQ(env.extensionProcesses().size(), 1u);

    auto removal = submitDeactivation();
    ASSERT_TRUE(removal->waitForEnd());
    EXPECT_EQ(removal->events(), std::vector<std::string>{"finished 0"});
    EXPECT_TRUE(waitForCameraGone());
    EXPECT_FALSE(fs::exists(env.installRoot() + "/" + kCameraIdentifier));
    EXPECT_FALSE(fs::exists(env.autostartPath()));
    EXPECT_TRUE(env.extensionProcesses().empty());
    // Once removed, the manager's list has no entry for the identifier.
    EXPECT_FALSE(statusOf(kCameraIdentifier));

    // What is not installed cannot be removed.
    auto again = submitDeactivation();
    ASSERT_TRUE(again->waitForEnd());
    // A deactivation of something not installed fails with an error rather than finishing with a
    // result.
    ASSERT_TRUE(again->error());
    EXPECT_EQ(again->error()->domain, OSSystemExtensionErrorDomain);
    EXPECT_EQ(again->error()->code, OSSystemExtensionErrorExtensionNotFound);
    EXPECT_NE(again->error()->localizedDescription.find("is installed"), std::string::npos);
}

TEST_F(ManagerTest, FirstActivationWaitsForApprovalThenRuns) {
    const std::string app = env.makeAppBundle("Camera", "1.0", "5");
    auto delegate = submitActivation(app);
    // Without developer mode, the first activation stops at the approval event.
    ASSERT_TRUE(delegate->waitForEvent("approval"));
    const auto waiting = statusOf(kCameraIdentifier);
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->state, "waiting for approval");
    EXPECT_FALSE(cameraListed());
    // While the request waits for approval, nothing has been copied into the install root.
    EXPECT_FALSE(fs::exists(env.installRoot() + "/" + kCameraIdentifier));

    std::string message;
    platform::foundation::Error error;
    // Approving through the control call lets the waiting request continue to "finished 0".
    ASSERT_TRUE(ExtensionManagerControl::approve(kCameraIdentifier, &message, &error))
        << error.localizedDescription;
    ASSERT_TRUE(delegate->waitForEnd());
    EXPECT_EQ(delegate->events(), (std::vector<std::string>{"approval", "finished 0"}));
    EXPECT_TRUE(waitForCameraListed()) << env.extensionLog(kCameraIdentifier);

    // Approving what waits for nothing is refused.
    EXPECT_FALSE(ExtensionManagerControl::approve("org.example.nothing", &message, &error));
    // The refusal's description names the state that was required.
    EXPECT_NE(error.localizedDescription.find("waiting for approval"), std::string::npos);
}

// Requests that wait on the manager (for an approval, or behind one) share
// one thread of the client library between them, not one thread each.
TEST_F(ManagerTest, WaitingRequestsShareOneThread) {
    // Counts the entries of /proc/self/task, one per thread of this test process.
    auto threadCount = [] {
        std::size_t count = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) {
            ++count;
        }
        return count;
    };
    const std::string app = env.makeAppBundle("Camera", "1.0", "5");
    // Taken after the bundle is written, so only threads added by the requests are counted.
    const std::size_t before = threadCount();
    constexpr std::size_t kRequests = 4;
    std::vector<std::shared_ptr<RecordingDelegate>> waiting;
    for (std::size_t i = 0; i < kRequests; ++i) {
        waiting.push_back(submitActivation(app));
    }
    // The first request waits for approval, and the other three queue behind it.
    ASSERT_TRUE(waiting.front()->waitForEvent("approval"));
    for (std::size_t i = 1; i < kRequests; ++i) {
        ASSERT_TRUE(waiting[i]->waitForEvent("behind activation approval")) << i;
    }
    // Each delegate runs on a queue of its own (one thread each); the
    // requests themselves add one thread in all.
    EXPECT_EQ(threadCount() - before, kRequests + 1);

    // The deactivation cancels the waiting activations, so each waitForEnd below returns and no
    // request outlives the case.
    auto removal = submitDeactivation();
    ASSERT_TRUE(removal->waitForEnd());
    for (const auto& activation : waiting) {
        ASSERT_TRUE(activation->waitForEnd());
    }
}

// The newer request wins: a deactivation cancels the activation that waits
// for approval (and one queued behind it), and nothing stays pending.
TEST_F(ManagerTest, DeactivationCancelsAnActivationWaitingForApproval) {
    const std::string app = env.makeAppBundle("Camera", "1.0", "5");
    auto first = submitActivation(app);
    ASSERT_TRUE(first->waitForEvent("approval"));
    // A second activation of the same identifier is first told that it waits behind the first,
    // then gets its own approval event.
    auto second = submitActivation(app);
    ASSERT_TRUE(second->waitForEvent("approval"));

    auto removal = submitDeactivation();
    ASSERT_TRUE(removal->waitForEnd());
    EXPECT_EQ(removal->events(), std::vector<std::string>{"finished 0"});
    // Builds the event text in the format the delegate records, "failed <code>", from the canceled
    // code.
    const std::string canceled = "failed " + std::to_string(OSSystemExtensionErrorRequestCanceled);
    ASSERT_TRUE(first->waitForEnd());
    EXPECT_EQ(first->events(), (std::vector<std::string>{"approval", canceled}));
    ASSERT_TRUE(second->waitForEnd());
    EXPECT_EQ(second->events(),
              (std::vector<std::string>{"behind activation approval", "approval", canceled}));
    for (const auto& activation : {first, second}) {
        // Each canceled request's description names the deactivation that canceled it.
        EXPECT_NE(activation->error()->localizedDescription.find("deactivation"),
                  std::string::npos);
    }
    EXPECT_FALSE(statusOf(kCameraIdentifier));
    std::string message;
    // Nothing is left waiting for approval, so approving the identifier is refused.
    EXPECT_FALSE(ExtensionManagerControl::approve(kCameraIdentifier, &message));
    EXPECT_FALSE(fs::exists(env.installRoot() + "/" + kCameraIdentifier));
}

TEST_F(ManagerTest, ReplacementFollowsTheDelegatesAnswer) {
    // One row per replacement: the versions offered and whether the delegate's answer replaces the
    // installed copy.
    struct Case {
        const char* name;
        const char* shortVersion;
        const char* build;
        bool replaced;
    };
    // The delegate keeps the installed copy only when both short version and build are equal. An
    // older short version with the same build is still replaced: the rule tests equality, not
    // order.
    const Case cases[] = {
        {"same version and build", "1.0", "5", false},
        {"another build", "1.0", "6", true},
        {"an older version", "0.9", "5", true},
    };
    ASSERT_NO_FATAL_FAILURE(setDeveloperMode(true));
    // Installs 1.0 (5) once; every row starts from it and returns to it.
    ASSERT_NO_FATAL_FAILURE(activateAndExpectSuccess(env.makeAppBundle("Installed", "1.0", "5")));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A replacement in the previous row restarts the extension, so each row first waits until
        // the camera is listed again.
        ASSERT_TRUE(waitForCameraListed());
        const auto before = statusOf(kCameraIdentifier);
        ASSERT_TRUE(before && before->state == "running");
        auto delegate = submitActivation(env.makeAppBundle(
            std::string("New") + c.build + c.shortVersion, c.shortVersion, c.build));
        ASSERT_TRUE(delegate->waitForEnd());
        // The expected question text, for example "replace 1.0 (5) -> 1.0 (6)" for the second row.
        const std::string question =
            "replace 1.0 (5) -> " + std::string(c.shortVersion) + " (" + c.build + ")";
        const auto after = statusOf(kCameraIdentifier);
        ASSERT_TRUE(after);
        if (c.replaced) {
            EXPECT_EQ(delegate->events(), (std::vector<std::string>{question, "finished 0"}));
            EXPECT_EQ(after->bundleShortVersion, c.shortVersion);
            EXPECT_EQ(after->bundleVersion, c.build);
            // A replacement starts a new process, so the pid changes.
            EXPECT_NE(after->pid, before->pid);
            // kill with signal 0 sends nothing; a nonzero return here means the old pid no longer
            // names a live process.
            EXPECT_NE(::kill(static_cast<pid_t>(before->pid), 0), 0);  // the old process is gone
        } else {
            EXPECT_EQ(
                delegate->events(),
                (std::vector<std::string>{
                    question, "failed " + std::to_string(OSSystemExtensionErrorRequestCanceled)}));
            // Keeping the installed copy is reported as a canceled request.
            EXPECT_NE(delegate->error()->localizedDescription.find("request canceled"),
                      std::string::npos);
            EXPECT_EQ(after->pid, before->pid);  // untouched
            EXPECT_EQ(after->state, "running");
        }
        ASSERT_TRUE(waitForCameraListed());
        // Whichever way the answer went, exactly one extension process is left running.
        EXPECT_EQ(env.extensionProcesses().size(), 1u);
        // Back to 1.0 (5) for the next row.
        if (c.replaced) {
            // This activation is itself asked as a replacement of the new copy; the answer returns
            // the install to 1.0 (5).
            ASSERT_NO_FATAL_FAILURE(
                activateAndExpectSuccess(env.makeAppBundle("Installed", "1.0", "5")));
        }
    }
}

// The next message on a manager connection, if one comes within 60 s.
std::optional<nlohmann::json> nextMessage(int fd) {
    // Waits up to 60 000 ms for the fd to become readable. A timeout or a poll error gives
    // nullopt.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60000) != 1) {
        return std::nullopt;
    }
    nlohmann::json message;
    // A hang-up also wakes poll, and then receive does not return ok, so a closed connection gives
    // nullopt as well.
    if (protocol::receive(fd, &message) != protocol::ReceiveResult::ok) {
        return std::nullopt;
    }
    return message;
}

// A client that asks for a replacement and never answers the question holds
// up the identifier's queue only until the answer's deadline: then its
// request is canceled and what was installed stays.
TEST_F(ManagerTest, AnUnansweredReplacementQuestionIsCanceledAndLaterRequestsRun) {
    // The 300 ms answer deadline must be set before anything starts the manager, so that the
    // manager inherits it.
    env.setVariable("ORVIK_SYSEXTD_REPLACEMENT_ANSWER_MS", "300");
    ASSERT_NO_FATAL_FAILURE(setDeveloperMode(true));
    ASSERT_NO_FATAL_FAILURE(activateAndExpectSuccess(env.makeAppBundle("Installed", "1.0", "5")));
    const std::string newer = env.makeAppBundle("Newer", "1.0", "6");

    // A raw connection speaking the protocol directly, so that the test can ask a question and
    // then stay silent.
    platform::UniqueFD silent(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = env.runtimeDirectory() + "/sysextd.sock";
    // The socket path lies in the environment's private runtime folder; the copy includes its
    // terminating NUL.
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    ASSERT_EQ(::connect(silent.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
              0);
    // An activation of the 1.0 (6) app, sent as a protocol message rather than through the client
    // library.
    ASSERT_TRUE(protocol::send(silent.get(), {{"type", "activate"},
                                              {"identifier", kCameraIdentifier},
                                              {"applicationBundle", newer},
                                              {"extensionBundle", ""},
                                              {"applicationName", "Silent"}}));
    auto message = nextMessage(silent.get());
    // The manager first accepts the request.
    ASSERT_TRUE(message && (*message)["type"] == "accepted");
    message = nextMessage(silent.get());
    // The manager then asks this client whether to replace the installed copy; the test never
    // answers.
    ASSERT_TRUE(message && (*message)["type"] == "replacing");

    // Queued behind the question, with the silent client still connected:
    // told so at once.
    auto removal = submitDeactivation();
    // The deactivation must end within 60 s, even though the silent client never answers.
    ASSERT_TRUE(removal->waitForEnd(60s)) << "the deactivation waited for an answer forever";
    // "behind activation answer" means the deactivation waits behind an activation that waits for
    // an answer.
    EXPECT_EQ(removal->events(),
              (std::vector<std::string>{"behind activation answer", "finished 0"}));
    // Once the 300 ms deadline passes, the silent client is told its request failed.
    message = nextMessage(silent.get());
    ASSERT_TRUE(message);
    EXPECT_EQ((*message)["type"], "failed");
    EXPECT_EQ((*message)["code"], OSSystemExtensionErrorRequestCanceled);
    EXPECT_NE(protocol::stringField(*message, "description").value_or("").find("did not answer"),
              std::string::npos)
        << message->dump();
    // The deactivation that ran after the canceled question removed the identifier's install
    // folder.
    EXPECT_FALSE(fs::exists(env.installRoot() + "/" + kCameraIdentifier));
}

// A manager that leaves (its idle exit) just as a client comes closes that
// connection with the request unread, as it acts on nothing it did not
// answer: the client library sends the request again, and it ends as the
// manager that answers says. Here one listener plays both managers.
TEST_F(ManagerTest, ARequestClosedUnreadIsSentAgain) {
    // Must succeed before the test's own listener binds at the manager's socket path in the
    // runtime folder.
    ASSERT_EQ(platform::cmio::wire::ensureProvidersDirectory(), platform::kNoErr);
    platform::UniqueFD listener(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = env.runtimeDirectory() + "/sysextd.sock";
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    // The test itself listens where the client library looks for the manager.
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
              0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    // Waits up to 60 s for a connection. On a timeout it returns a UniqueFD of -1, which tests
    // false in the checks below.
    auto acceptOne = [&] {
        pollfd p{listener.get(), POLLIN, 0};
        return platform::UniqueFD(::poll(&p, 1, 60000) == 1
                                      ? ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC)
                                      : -1);
    };
    std::string secondRequest;
    std::thread managers([&] {
        platform::UniqueFD leaving = acceptOne();
        // Waits until the first request is readable, so it is certainly in the connection when
        // that connection is closed.
        pollfd p{leaving.get(), POLLIN, 0};
        if (!leaving || ::poll(&p, 1, 60000) != 1) {
            return;
        }
        // Closing here discards the request unread, which plays a manager that leaves just as the
        // client arrives.
        leaving.reset();  // the request still unread in it
        platform::UniqueFD next = acceptOne();
        // The client library should connect again and send the same request on the new connection.
        const auto request = next ? nextMessage(next.get()) : std::nullopt;
        if (!request) {
            return;
        }
        // Kept for the check after join; join orders this write before the main thread reads it.
        secondRequest = request->dump();
        protocol::send(next.get(), {{"type", "accepted"}});
        // Answers as a manager would: accepted first, then finished with result 0.
        protocol::send(next.get(), {{"type", "finished"}, {"result", 0}});
        // Keeps the connection open until the client closes it or 60 s pass, so the replies are
        // read before the socket goes away.
        nextMessage(next.get());  // until the client closes
    });
    auto delegate = submitDeactivation();
    const bool ended = delegate->waitForEnd();
    // Joined before any assertion, so the thread never outlives the locals it captured by
    // reference, even when the case fails.
    managers.join();
    ASSERT_TRUE(ended);
    EXPECT_EQ(delegate->events(), std::vector<std::string>{"finished 0"})
        << (delegate->error() ? delegate->error()->localizedDescription : "");
    // The request sent again is the same deactivation.
    EXPECT_NE(secondRequest.find("\"deactivate\""), std::string::npos) << secondRequest;
}

TEST_F(ManagerTest, KilledExtensionIsRestartedAndListedAgain) {
    ASSERT_NO_FATAL_FAILURE(setDeveloperMode(true));
    ASSERT_NO_FATAL_FAILURE(activateAndExpectSuccess(env.makeAppBundle("Camera", "1.0", "5")));
    ASSERT_TRUE(waitForCameraListed());
    const auto before = statusOf(kCameraIdentifier);
    ASSERT_TRUE(before && before->pid > 0);
    // SIGKILL ends the extension without any cleanup of its own; the manager must notice the exit
    // and restart it.
    ASSERT_EQ(::kill(static_cast<pid_t>(before->pid), SIGKILL), 0);
    // Polls until the manager lists the extension as running under a pid other than the killed
    // one.
    ASSERT_TRUE(waitFor(
        [&] {
            const auto now = statusOf(kCameraIdentifier);
            return now && now->state == "running" && now->pid != before->pid;
        },
        60s));
    EXPECT_TRUE(waitForCameraListed());
    const auto after = statusOf(kCameraIdentifier);
    // The restart counter counts at least this one restart.
    EXPECT_GE(after->restarts, 1);
    EXPECT_EQ(env.extensionProcesses().size(), 1u);
    EXPECT_NE(
        readFile(env.folder() + "/state/orvik/sysext/orvik-sysextd.log").find("restarting it in"),
        std::string::npos);
}

// The manager's log lines about one extension's restarts: the delay each
// exit was given ("restarting it in N ms") and the time of that line and of
// the restart that followed, in ms of the day.
struct RestartRecord {
    // The delay in ms named by the exit line.
    long long delayMs = 0;
    long long exitedAt = 0;
    // Stays -1 until a restart line follows the exit line.
    long long restartedAt = -1;
};

// Reads the clock at fixed positions of the log line: hours at 11, minutes at 14, seconds at 17,
// ms at 20. For example, a time of 01:02:03.004 gives 3600000 + 120000 + 3000 + 4 = 3723004.
long long msOfDay(const std::string& line) {
    // "YYYY-MM-DD HH:MM:SS.mmm ..."
    if (line.size() < 23) {
        // Lines too short to hold a time give -1.
        return -1;
    }
    return std::stoll(line.substr(11, 2)) * 3600000 + std::stoll(line.substr(14, 2)) * 60000 +
           std::stoll(line.substr(17, 2)) * 1000 + std::stoll(line.substr(20, 3));
}

std::vector<RestartRecord> restartRecords(const std::string& log, const std::string& identifier) {
    std::vector<RestartRecord> records;
    std::istringstream lines(log);
    std::string line;
    // Only exits with status 1 are matched, which is what /bin/false returns.
    const std::string exited = identifier + " exited with status 1; restarting it in ";
    while (std::getline(lines, line)) {
        if (const auto at = line.find(exited); at != std::string::npos) {
            RestartRecord record;
            // stoll reads the leading digits of "400 ms" and stops at the space.
            record.delayMs = std::stoll(line.substr(at + exited.size()));
            record.exitedAt = msOfDay(line);
            records.push_back(record);
        } else if (line.find("restarted " + identifier + " ") != std::string::npos &&
                   !records.empty() && records.back().restartedAt < 0) {
            records.back().restartedAt = msOfDay(line);
        }
    }
    return records;
}

// Whoever starts the manager (here a person, from a shell whose standard
// error is a file, not the client library that used to hand it the log),
// it logs to its own file; a file past 1 MiB is moved to .old first.
TEST_F(ManagerTest, StartedByHandItLogsToItsOwnRotatedFile) {
    const std::string logDirectory = env.folder() + "/state/orvik/sysext";
    const std::string logPath = logDirectory + "/orvik-sysextd.log";
    fs::create_directories(logDirectory);
    {
        std::ofstream old(logPath);
        // Just over 1 MiB of old log, so the next start must move it to .old before logging.
        old << "line of the previous session\n" << std::string(1024 * 1024, 'x') << "\n";
    }
    const std::string shellError = env.folder() + "/shell-stderr";
    // The environment points ORVIK_SYSEXTD at the built manager.
    const char* manager = std::getenv("ORVIK_SYSEXTD");
    ASSERT_NE(manager, nullptr);
    // The child plays a shell user: its stdout and stderr go to a file, then it runs the manager
    // directly. _exit(127) runs only if exec fails.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = ::open(shellError.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
        ::execl(manager, manager, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Up to 30 s for the manager to write its listening line to its own log file.
    const bool listening = waitFor(
        [&] { return readFile(logPath).find("extension manager listening") != std::string::npos; },
        30s);
    // Stopped before waitpid, which would otherwise block until the manager exits by itself.
    env.stopManager();
    int status = 0;
    ::waitpid(child, &status, 0);
    // Asserted only after the child is stopped and reaped, so a failure does not leave it running.
    ASSERT_TRUE(listening) << "log: " << readFile(logPath).substr(0, 300)
                           << "\nstderr: " << readFile(shellError);
    // The line went to the manager's own file, not to the inherited stderr.
    EXPECT_EQ(readFile(shellError).find("extension manager listening"), std::string::npos);
    EXPECT_EQ(readFile(logPath).find("previous session"), std::string::npos);
    // rfind with position 0 tests that .old starts with the old first line.
    EXPECT_EQ(readFile(logPath + ".old").rfind("line of the previous session", 0), 0U);
}

// An extension that exits at once is restarted after 50, 100, 200 and then
// 400 ms (the test's first delay and cap), never sooner than its delay.
TEST_F(ManagerTest, RestartDelaysDoubleUpToTheCap) {
    ASSERT_NO_FATAL_FAILURE(setDeveloperMode(true));
    const std::string identifier = "org.example.exits";
    const std::string bundle = env.folder() + "/exits/Exits.systemextension";
    // /bin/false exits at once with status 1, so the manager keeps restarting it.
    env.makeExtensionBundle(bundle, identifier, "1", "1", "/bin/false");
    // The extension bundle itself is submitted, under its own identifier.
    auto delegate = submitActivation(bundle, true, identifier);
    ASSERT_TRUE(delegate->waitForEnd());
    ASSERT_EQ(delegate->events().back(), "finished 0")
        << (delegate->error() ? delegate->error()->localizedDescription : "");
    const std::string logPath = env.folder() + "/state/orvik/sysext/orvik-sysextd.log";
    std::vector<RestartRecord> records;
    ASSERT_TRUE(waitFor(
        [&] {
            records = restartRecords(readFile(logPath), identifier);
            // Seven exit lines and a restart after the sixth: all six expected delays have been
            // both logged and carried out.
            return records.size() >= 7 && records[5].restartedAt >= 0;
        },
        60s))
        << readFile(logPath);
    // The delay doubles from 50 ms and then stays at the 400 ms cap.
    const std::vector<long long> expected = {50, 100, 200, 400, 400, 400};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("exit " + std::to_string(i + 1));
        EXPECT_EQ(records[i].delayMs, expected[i]);
        // Log times are whole ms: one may be read as up to 1 ms short.
        const long long gap = (records[i].restartedAt - records[i].exitedAt + 86400000) % 86400000;
        // Allows the 1 ms lost by whole-ms log times.
        EXPECT_GE(gap, records[i].delayMs - 1) << "restarted before its delay";
    }
}

TEST_F(ManagerTest, InstallThenRemoveSubmittedTogetherRunInOrder) {
    ASSERT_NO_FATAL_FAILURE(setDeveloperMode(true));
    const std::string app = env.makeAppBundle("Camera", "1.0", "5");
    auto install = submitActivation(app);
    // Submitted without waiting, so the removal may arrive while the install is still under way.
    auto remove = submitDeactivation();
    ASSERT_TRUE(install->waitForEnd());
    ASSERT_TRUE(remove->waitForEnd());
    EXPECT_EQ(install->events(), std::vector<std::string>{"finished 0"});
    // Told that it waits when it came while the install was still under way.
    auto removeEvents = remove->events();
    // The waiting notice appears only if the removal came during the install, so it is dropped
    // when present, leaving "finished 0" to compare in both timings.
    if (removeEvents.size() == 2 && removeEvents.front() == "behind activation work") {
        removeEvents.erase(removeEvents.begin());
    }
    EXPECT_EQ(removeEvents, std::vector<std::string>{"finished 0"});
    EXPECT_FALSE(fs::exists(env.installRoot() + "/" + kCameraIdentifier));
    // The removed extension's process may take a moment to exit.
    EXPECT_TRUE(waitFor([&] { return env.extensionProcesses().empty(); }, 30s));
}

// Each fault of a bundle ends the request with its own clear error, and
// leaves the installed camera running.
TEST_F(ManagerTest, FaultyBundlesFailWithClearErrors) {
    ASSERT_NO_FATAL_FAILURE(setDeveloperMode(true));
    ASSERT_NO_FATAL_FAILURE(activateAndExpectSuccess(env.makeAppBundle("Good", "1.0", "5")));
    ASSERT_TRUE(waitForCameraListed());
    // Kept so that the end of the case can show that no faulty request touched the running camera.
    const auto installed = statusOf(kCameraIdentifier);

    struct Case {
        const char* name;
        std::function<void(const std::string& extension)> damage;
        long code;
        const char* says;
    };
    // Each row damages the extension inside a freshly written app bundle, then names the error
    // code and a phrase that its description must contain.
    const Case cases[] = {
        {"corrupt info file",
         [](const std::string& e) { std::ofstream(e + "/Contents/Info.json") << "{\"CFBundle"; },
         OSSystemExtensionErrorInvalidInfoFile, "is corrupt"},
        {"no info file", [](const std::string& e) { fs::remove(e + "/Contents/Info.json"); },
         OSSystemExtensionErrorInvalidInfoFile, "has no info file"},
        {"unreadable info file",
         [](const std::string& e) {
             fs::remove(e + "/Contents/Info.json");
             // A folder in the info file's place exists but cannot be read as a file.
             fs::create_directory(e + "/Contents/Info.json");
         },
         OSSystemExtensionErrorUnreadableBundle, "cannot be read"},
        {"missing executable",
         [](const std::string& e) { fs::remove(e + "/Contents/MacOS/QuorvaneOrvikCamera"); },
         OSSystemExtensionErrorMissingExecutable, "is missing"},
        {"executable not executable",
         [](const std::string& e) {
             ::chmod((e + "/Contents/MacOS/QuorvaneOrvikCamera").c_str(), 0644);
         },
         OSSystemExtensionErrorMissingExecutable, "not an executable"},
        {"no extension folder",
         [](const std::string& e) { fs::remove_all(fs::path(e).parent_path()); },
         OSSystemExtensionErrorExtensionNotFound, "no extension folder"},
        {"info file a link to an endless device",
         [](const std::string& e) {
             fs::remove(e + "/Contents/Info.json");
             // Reading /dev/zero never ends, so the info file must be refused by its type before
             // it is read.
             fs::create_symlink("/dev/zero", e + "/Contents/Info.json");
         },
         OSSystemExtensionErrorUnreadableBundle, "not a regular file"},
        {"info file a fifo",
         [](const std::string& e) {
             // Opening a fifo for reading blocks until a writer comes, so it too must be refused
             // by its type.
             fs::remove(e + "/Contents/Info.json");
             ::mkfifo((e + "/Contents/Info.json").c_str(), 0600);
         },
         OSSystemExtensionErrorUnreadableBundle, "not a regular file"},
        // Executable names that leave Contents/MacOS, each naming a real
        // executable there so that only the name check refuses it.
        {"executable name ../x", [](const std::string& e) { nameExecutable(e, "../x"); },
         OSSystemExtensionErrorMissingExecutable, "not a plain file name"},
        {"executable name ../../bin/sh",
         [](const std::string& e) { nameExecutable(e, "../../bin/sh"); },
         OSSystemExtensionErrorMissingExecutable, "not a plain file name"},
        {"executable name a/b", [](const std::string& e) { nameExecutable(e, "a/b"); },
         OSSystemExtensionErrorMissingExecutable, "not a plain file name"},
        {"executable name .", [](const std::string& e) { nameExecutable(e, "."); },
         OSSystemExtensionErrorMissingExecutable, "not a plain file name"},
        {"executable name ..", [](const std::string& e) { nameExecutable(e, ".."); },
         OSSystemExtensionErrorMissingExecutable, "not a plain file name"},
        {"executable a link out of the bundle",
         [](const std::string& e) {
             fs::remove(e + "/Contents/MacOS/QuorvaneOrvikCamera");
             // A link out of the bundle to a shell.
             fs::create_symlink("/bin/sh", e + "/Contents/MacOS/QuorvaneOrvikCamera");
         },
         OSSystemExtensionErrorMissingExecutable, "is a symbolic link"},
        {"executable a link inside the bundle",
         [](const std::string& e) {
             fs::rename(e + "/Contents/MacOS/QuorvaneOrvikCamera", e + "/Contents/MacOS/real");
             // Even a link that stays inside the bundle is refused.
             fs::create_symlink("real", e + "/Contents/MacOS/QuorvaneOrvikCamera");
         },
         OSSystemExtensionErrorMissingExecutable, "is a symbolic link"},
        {"executable folder a link",
         [](const std::string& e) {
             fs::rename(e + "/Contents/MacOS", e + "/Contents/Elsewhere");
             // Here the executable is a plain file, but the folder above it is a link, so the
             // resolved path is refused.
             fs::create_directory_symlink("Elsewhere", e + "/Contents/MacOS");
         },
         OSSystemExtensionErrorMissingExecutable, "not inside the bundle"},
    };
    // Gives each row its own app name, so that no damaged bundle is reused.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Version 2.0 (9) differs from the installed 1.0 (5), so a bundle that passed its checks
        // would replace it. The final checks show none did.
        const std::string app = env.makeAppBundle("Bad" + std::to_string(n++), "2.0", "9");
        c.damage(ManagerEnvironment::extensionBundlePath(app));
        auto delegate = submitActivation(app);
        ASSERT_TRUE(delegate->waitForEnd());
        ASSERT_TRUE(delegate->error());
        EXPECT_EQ(delegate->error()->domain, OSSystemExtensionErrorDomain);
        EXPECT_EQ(delegate->error()->code, c.code);
        EXPECT_NE(delegate->error()->localizedDescription.find(c.says), std::string::npos)
            << delegate->error()->localizedDescription;
    }
    // An extension bundle named directly whose identifier is another one.
    const std::string other = env.folder() + "/other/Other.systemextension";
    // An extension bundle with the real camera executable but the identifier org.example.other.
    env.makeExtensionBundle(other, "org.example.other", "1", "1",
                            CameraProcess::buildPath("camera-extension/QuorvaneOrvikCamera"));
    // Submitted under the default camera identifier, which does not match the bundle's.
    auto delegate = submitActivation(other, true);
    ASSERT_TRUE(delegate->waitForEnd());
    ASSERT_TRUE(delegate->error());
    EXPECT_EQ(delegate->error()->code, OSSystemExtensionErrorExtensionMissingIdentifier);

    const auto after = statusOf(kCameraIdentifier);
    ASSERT_TRUE(after);
    // The same pid means no faulty request restarted or replaced the camera.
    EXPECT_EQ(after->pid, installed->pid);
    EXPECT_EQ(after->bundleVersion, "5");
    EXPECT_TRUE(cameraListed());
}

TEST_F(ManagerTest, AFullDiskFailsTheInstallAndKeepsWhatWasInstalled) {
    ASSERT_NO_FATAL_FAILURE(setDeveloperMode(true));
    ASSERT_NO_FATAL_FAILURE(activateAndExpectSuccess(env.makeAppBundle("Installed", "1.0", "5")));
    ASSERT_TRUE(waitForCameraListed());
    const auto installed = statusOf(kCameraIdentifier);
    const std::string newer = env.makeAppBundle("Newer", "1.0", "6");
    // A manager whose files may not grow past 64 KiB: writing the new copy
    // fails as it would on a full disk.
    env.stopManager();
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    // A soft limit of 64 KiB on the size of any file written.
    small.rlim_cur = 64 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // statusOf starts a new manager, which inherits the limit. The limit is then restored, so only
    // the manager keeps it.
    const auto restarted = statusOf(kCameraIdentifier);  // starts it, with the limit
    ::setrlimit(RLIMIT_FSIZE, &old);
    ASSERT_TRUE(restarted);

    auto delegate = submitActivation(newer);
    ASSERT_TRUE(delegate->waitForEnd());
    ASSERT_TRUE(delegate->error());
    EXPECT_EQ(delegate->error()->code, OSSystemExtensionErrorInstallFailed);
    EXPECT_NE(delegate->error()->localizedDescription.find("File too large"), std::string::npos)
        << delegate->error()->localizedDescription;
    // The description says the failure left the installed copy unchanged, which the checks below
    // confirm.
    EXPECT_NE(delegate->error()->localizedDescription.find("Nothing installed was changed"),
              std::string::npos);
    const auto after = statusOf(kCameraIdentifier);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->bundleVersion, "5");
    EXPECT_EQ(after->state, "running");
    EXPECT_TRUE(waitForCameraListed());
    for (const auto& entry : fs::directory_iterator(env.installRoot())) {
        // Entries whose names begin with a dot would be staging copies; none may remain after the
        // failure.
        EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();  // no staging left
    }
}

TEST_F(ManagerTest, InvalidIdentifiersAreRefused) {
    // Each of these identifiers is refused, including the empty one.
    for (const char* identifier : {"../../etc", "a/b", "", ".hidden", "two..dots"}) {
        SCOPED_TRACE(identifier);
        // A deactivation is refused by its identifier alone, before anything is looked up.
        auto removal = submitDeactivation(identifier);
        ASSERT_TRUE(removal->waitForEnd());
        ASSERT_TRUE(removal->error());
        EXPECT_EQ(removal->error()->code, OSSystemExtensionErrorInvalidIdentifier);
        // The activation gets the same refusal, even with a valid bundle.
        auto activation =
            submitActivation(env.makeAppBundle("Camera", "1.0", "5"), false, identifier);
        ASSERT_TRUE(activation->waitForEnd());
        ASSERT_TRUE(activation->error());
        EXPECT_EQ(activation->error()->code, OSSystemExtensionErrorInvalidIdentifier);
    }
}

TEST_F(ManagerTest, UnwritableInstallRootFailsTheRequestCleanly) {
    ASSERT_NO_FATAL_FAILURE(setDeveloperMode(true));
    // A file where the install folder should be: nothing can be made there.
    fs::create_directories(env.folder() + "/data/orvik");
    // A plain file in the install root's place, so the manager cannot create that folder.
    std::ofstream(env.installRoot()) << "in the way\n";
    auto delegate = submitActivation(env.makeAppBundle("Camera", "1.0", "5"));
    ASSERT_TRUE(delegate->waitForEnd());
    ASSERT_TRUE(delegate->error());
    EXPECT_EQ(delegate->error()->code, OSSystemExtensionErrorInstallFailed);
    EXPECT_NE(delegate->error()->localizedDescription.find("install folder"), std::string::npos)
        << delegate->error()->localizedDescription;
    // After the failure no extension process runs and no autostart entry exists.
    EXPECT_TRUE(env.extensionProcesses().empty());
    EXPECT_FALSE(fs::exists(env.autostartPath()));
}

}  // namespace
}  // namespace orvik::test
