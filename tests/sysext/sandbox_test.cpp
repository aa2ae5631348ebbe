// The manager runs extensions contained: in their own namespaces (bwrap)
// with no_new_privs, Landlock and seccomp inside, or with only those walls
// where namespaces cannot be had. A probe extension reports what it can
// reach; the real camera still serves capture clients from inside.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/cmio/wire/camera_claims.h"
#include "platform/cmio/wire/runtime_dir.h"
#include "platform/media/unique_fd.h"
#include "platform/sysext/daemon/extension_peer_check.h"
#include "platform/sysext/daemon/extension_sandbox.h"
#include "platform/sysext/extension_manager_control.h"
#include "platform/sysext/sysext_paths.h"
#include "shared/orvik_config.h"
#include "tests/camera_process/camera_process.h"
#include "tests/camera_process/child_process.h"
#include "tests/sink_process/camera_streams.h"
#include "tests/sink_process/capture_client.h"
#include "tests/sink_process/client_library_warm_up.h"
#include "tests/sink_process/sink_feeder.h"
#include "tests/support/normal_user.h"
#include "tests/sysext/manager_fixture.h"
#include "tools/common/cmio_properties.h"

namespace orvik::test {
namespace {

using namespace platform::sysext;
using namespace std::chrono_literals;
using orvik::sinktest::CaptureClient;
using orvik::sinktest::FramePattern;
using platform::UniqueFD;

[[maybe_unused]] testing::Environment* const warmUp =
    testing::AddGlobalTestEnvironment(new orvik::sinktest::ClientLibraryWarmUp);

const std::string kProbe = "org.quorvane.test.probe";
const std::string kStubborn = "org.quorvane.test.stubborn";

// The camera a client finds (the real one) takes a capture client.
void expectACaptureClientStarts() {
    const auto streams = orvik::sinktest::CameraStreams::find();
    ASSERT_TRUE(streams);
    std::string error;
    auto capture = CaptureClient::open(*streams, &error);
    ASSERT_TRUE(capture) << error;
    EXPECT_EQ(capture->start(), platform::kNoErr);
}

void setDeveloperMode() {
    std::string message;
    platform::foundation::Error error;
    ASSERT_TRUE(ExtensionManagerControl::setDeveloperMode(true, &message, &error))
        << error.localizedDescription;
}

// Listeners outside the sandbox for the probe to try: a TCP port on
// 127.0.0.1 and an abstract Unix socket, both in this test's namespaces.
struct OutsideListeners {
    UniqueFD tcp{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    UniqueFD abstract{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    int port = 0;
    std::string abstractName = "orvik-sandbox-test-" + std::to_string(::getpid());

    bool listen() {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof in;
        if (::bind(tcp.get(), reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 ||
            ::listen(tcp.get(), 4) != 0 ||
            ::getsockname(tcp.get(), reinterpret_cast<sockaddr*>(&in), &length) != 0) {
            return false;
        }
        port = ntohs(in.sin_port);
        sockaddr_un un{};
        un.sun_family = AF_UNIX;
        std::memcpy(un.sun_path + 1, abstractName.data(), abstractName.size());
        const auto unLength =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstractName.size());
        return ::bind(abstract.get(), reinterpret_cast<sockaddr*>(&un), unLength) == 0 &&
               ::listen(abstract.get(), 4) == 0;
    }
};

// What the probe is to try outside: the manager, the listeners.
std::string outsideTargets(const ManagerEnvironment& env, const OutsideListeners& outside) {
    const auto manager = env.managerPid();
    return "manager-socket " + paths::socketPath() + "\nmanager-pid " +
           std::to_string(manager.value_or(0)) + "\ntcp-port " + std::to_string(outside.port) +
           "\nabstract-socket " + outside.abstractName + "\n";
}

// Starts the manager (developer mode) unless one runs, installs the probe
// with `targets` in its bundle (probe-targets, see sandbox_probe.cpp) and
// orvik-test-provider beside it; returns once it reported.
void installProbe(const ManagerEnvironment& env, const std::function<std::string()>& targets) {
    ASSERT_NO_FATAL_FAILURE(setDeveloperMode());
    ASSERT_TRUE(env.managerPid());
    const std::string bundle = env.folder() + "/probe/Probe.systemextension";
    env.makeExtensionBundle(bundle, kProbe, "1", "1",
                            CameraProcess::buildPath("tests/sysext/sysext_sandbox_probe"));
    std::filesystem::create_directories(bundle + "/Contents/Resources");
    std::ofstream(bundle + "/Contents/Resources/probe-targets") << targets();
    std::filesystem::copy_file(
        CameraProcess::buildPath("tests/support/test_provider/orvik-test-provider"),
        bundle + "/Contents/MacOS/orvik-test-provider",
        std::filesystem::copy_options::overwrite_existing);
    auto delegate = submitActivation(bundle, true, kProbe);
    ASSERT_TRUE(delegate->waitForEnd());
    ASSERT_EQ(delegate->events().back(), "finished 0");
    ASSERT_TRUE(waitFor(
        [&] { return env.extensionLog(kProbe).find("probe ready") != std::string::npos; }, 120s))
        << env.extensionLog(kProbe);
}

void installProbe(const ManagerEnvironment& env, const OutsideListeners& outside) {
    installProbe(env, [&] { return outsideTargets(env, outside); });
}

std::string managerLog(const ManagerEnvironment& env) {
    return readFile(env.folder() + "/state/orvik/sysext/orvik-sysextd.log");
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

struct Wall {
    const char* what;     // the probe's report line
    const char* outcome;  // what the probe must meet
};

void expectWalls(const std::string& log, std::initializer_list<Wall> walls) {
    for (const Wall& wall : walls) {
        EXPECT_NE(log.find(std::string(wall.what) + ": " + wall.outcome + "\n"), std::string::npos)
            << wall.what << " should give \"" << wall.outcome << "\"\n"
            << log;
    }
}

// Starts the manager the way a careless program would: with a descriptor
// open that is not close-on-exec (fd 40), which it passes on to every
// process it starts unless something closes it.
void startManagerHoldingAnFd(const ManagerEnvironment& env) {
    const std::string manager = std::getenv("ORVIK_SYSEXTD");
    const pid_t child = ::fork();
    if (child == 0) {
        ::setsid();
        if (::fork() != 0) {
            ::_exit(0);
        }
        const int fd = ::open("/dev/null", O_RDONLY);
        if (fd < 0 || ::dup2(fd, 40) < 0) {
            ::_exit(127);
        }
        ::execl(manager.c_str(), manager.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(child, 0);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(waitFor(
        [&] { return env.managerPid() && std::filesystem::exists(paths::socketPath()); }, 60s));
}

TEST(SandboxTest, TheExtensionReachesNothingOutsideItsNamespaces) {
    ManagerEnvironment env;
    std::ofstream(env.folder() + "/home/secret.txt") << "not for extensions\n";
    OutsideListeners outside;
    ASSERT_TRUE(outside.listen());
    // Its caller's environment holds a secret.
    env.setVariable("ORVIK_TEST_SECRET_TOKEN", "hunter2");
    ASSERT_NO_FATAL_FAILURE(startManagerHoldingAnFd(env));
    ASSERT_NO_FATAL_FAILURE(installProbe(
        env, [&] { return outsideTargets(env, outside) + "secret ORVIK_TEST_SECRET_TOKEN\n"; }));
    if (managerLog(env).find("without their own namespaces") != std::string::npos) {
        GTEST_SKIP() << "no user namespaces here: " << managerLog(env);
    }
    const std::string log = env.extensionLog(kProbe);
    expectWalls(log, {
                         // the mount namespace: no runtime folder but its own parts, no home
                         {"manager-socket", "No such file or directory"},
                         {"home-visible", "No such file or directory"},
                         // the network namespace
                         {"tcp-loopback", "Connection refused"},  // its own loopback
                         {"abstract-socket", "Connection refused"},
                         // the PID namespace
                         {"signal-manager", "No such process"},
                         // inside: Landlock, seccomp
                         {"tmp-write", "Permission denied"},
                         {"ptrace", "Operation not permitted"},
                         {"unshare", "Operation not permitted"},
                         // what it needs still works
                         {"work-write", "allowed"},
                         {"system-read", "allowed"},
                         {"no-new-privs", "1"},
                         // nothing of the manager's caller: no descriptor, no secret
                         {"inherited-fds", "0"},
                         {"secret", "absent"},
                     });
    // The manager's SIGTERM reaches the probe (default action) through bwrap.
    auto removal = submitDeactivation(kProbe);
    ASSERT_TRUE(removal->waitForEnd());
    EXPECT_EQ(removal->events().back(), "finished 0");
    EXPECT_TRUE(env.extensionProcesses().empty());
    EXPECT_EQ(managerLog(env).find("grace period"), std::string::npos) << managerLog(env);
}

TEST(SandboxTest, WithoutNamespacesTheManagerSaysSoOnceAndKeepsTheOtherWalls) {
    ManagerEnvironment env;
    ::setenv("ORVIK_SYSEXTD_SANDBOX", "walls", 1);  // for the manager started next
    std::ofstream(env.folder() + "/home/secret.txt") << "not for extensions\n";
    OutsideListeners outside;
    ASSERT_TRUE(outside.listen());
    installProbe(env, outside);
    ::unsetenv("ORVIK_SYSEXTD_SANDBOX");
    if (HasFatalFailure()) {
        return;
    }
    const std::string log = env.extensionLog(kProbe);
    expectWalls(log, {
                         // the manager refuses its own extension
                         {"manager-socket", "closed without an answer"},
                         {"ptrace", "Operation not permitted"},
                         {"work-write", "allowed"},
                         {"no-new-privs", "1"},
                         {"inherited-fds", "0"},
                     });
    if (ExtensionSandbox::landlockAbi() > 0) {
        expectWalls(log, {{"home-read", "Permission denied"}, {"home-write", "Permission denied"}});
    }
    // A restart prepares the sandbox again, without a second note.
    const auto probe = statusOf(kProbe);
    ASSERT_TRUE(probe && probe->pid > 0);
    ::kill(static_cast<pid_t>(probe->pid), SIGKILL);
    ASSERT_TRUE(waitFor(
        [&] { return managerLog(env).find("restarted " + kProbe) != std::string::npos; }, 60s))
        << managerLog(env);
    EXPECT_EQ(occurrences(managerLog(env), "without their own namespaces"), 1u) << managerLog(env);
    EXPECT_NE(managerLog(env).find("ORVIK_SYSEXTD_SANDBOX=walls"), std::string::npos);
}

TEST(SandboxTest, TheContainedCameraServesCaptureClientsEveryByte) {
    ManagerEnvironment env;
    ASSERT_NO_FATAL_FAILURE(setDeveloperMode());
    auto delegate = submitActivation(env.makeAppBundle("Camera", "1.0", "1"));
    ASSERT_TRUE(delegate->waitForEnd());
    ASSERT_EQ(delegate->events().back(), "finished 0");
    std::optional<orvik::sinktest::CameraStreams> camera;
    ASSERT_TRUE(
        waitFor([&] { return (camera = orvik::sinktest::CameraStreams::find()).has_value(); }, 60s))
        << env.extensionLog(kCameraIdentifier);
    std::string error;
    auto capture = CaptureClient::open(*camera, &error);
    ASSERT_TRUE(capture) << error;
    ASSERT_EQ(capture->start(), platform::kNoErr);
    auto feeder = orvik::sinktest::SinkFeeder::open(*camera, &error);
    ASSERT_TRUE(feeder) << error;
    ASSERT_EQ(feeder->start(), platform::kNoErr);
    constexpr std::uint32_t kFrames = 6;
    for (std::uint32_t k = 0; k < kFrames; ++k) {
        const std::uint64_t sequence = feeder->lastNotice() + 1;
        ASSERT_EQ(feeder->enqueue(k, platform::media::CMTimeMake(k, 30)), platform::kNoErr);
        ASSERT_TRUE(feeder->waitForNotice(sequence, 30s)) << "frame " << k << " not taken";
    }
    ASSERT_TRUE(capture->waitUntil(
        [&](const CaptureClient::Frames& f) {
            return orvik::sinktest::countKind(f, FramePattern::Kind::fed) >= kFrames;
        },
        30s));
    std::uint32_t next = 0;
    for (const auto& frame : capture->frames()) {
        if (frame.picture.kind == FramePattern::Kind::fed) {
            EXPECT_EQ(frame.picture.index, next++);
            EXPECT_TRUE(frame.picture.pixelsMatch) << "frame " << frame.picture.index;
        }
    }
    feeder.reset();
    capture.reset();
    // It did run contained (where namespaces can be had).
    const auto processes = env.extensionProcesses();
    ASSERT_EQ(processes.size(), 1u);
    if (managerLog(env).find("without their own namespaces") == std::string::npos) {
        EXPECT_NE(
            std::filesystem::read_symlink("/proc/" + std::to_string(processes[0]) + "/ns/pid"),
            std::filesystem::read_symlink("/proc/self/ns/pid"));
    }
    // SIGTERM reaches the camera through bwrap, which passes its end on.
    auto removal = submitDeactivation();
    ASSERT_TRUE(removal->waitForEnd());
    EXPECT_EQ(removal->events().back(), "finished 0");
    EXPECT_TRUE(env.extensionProcesses().empty());
    EXPECT_EQ(managerLog(env).find("grace period"), std::string::npos) << managerLog(env);
}

// Next to the real camera, an extension finds nothing of it: its socket
// and its claim are out of sight (so it can neither connect, use up its
// client places, rename it nor lock its unique id), and stand-ins it
// publishes in its own room under the camera's unique id or name, claimed
// there as a camera would, are never reached by a client looking for the
// camera.
TEST(SandboxTest, AnExtensionCannotReachAnotherCameraOrPoseAsIt) {
    ManagerEnvironment env;
    ASSERT_NO_FATAL_FAILURE(setDeveloperMode());
    auto camera = submitActivation(env.makeAppBundle("Camera", "1.0", "1"));
    ASSERT_TRUE(camera->waitForEnd());
    ASSERT_EQ(camera->events().back(), "finished 0");
    ASSERT_TRUE(waitForCameraListed()) << env.extensionLog(kCameraIdentifier);
    const std::string providers = env.runtimeDirectory() + "/providers";
    const std::string socket = providers + "/rooms/" +
                               platform::cmio::wire::roomName(kCameraIdentifier) + "/" +
                               kCameraIdentifier + ".sock";
    const std::string uid(OrvikConfig::deviceIDText);
    const std::string name(OrvikConfig::deviceName);
    ASSERT_NO_FATAL_FAILURE(installProbe(env, [&] {
        return "camera-socket " + socket + "\ncamera-claim " + providers + "/" +
               platform::cmio::wire::deviceClaimName(uid) + "\nstand-in org.example.same-id " +
               uid + " Some Other Camera" +
               "\nstand-in org.example.same-name 0B1C2D3E-4F50-4617-8293-A4B5C6D7E8F9 " + name +
               "\n";
    }));
    if (managerLog(env).find("without their own namespaces") != std::string::npos) {
        GTEST_SKIP() << "no user namespaces here: " << managerLog(env);
    }
    expectWalls(env.extensionLog(kProbe), {
                                              {"camera-connect", "No such file or directory"},
                                              {"camera-places", "No such file or directory"},
                                              {"camera-rename", "No such file or directory"},
                                              {"camera-lock", "No such file or directory"},
                                          });
    // Both stand-ins publish, and the manager refuses their room the claims.
    ASSERT_TRUE(
        waitFor([&] { return occurrences(env.extensionLog(kProbe), "\nready\t") == 2; }, 60s))
        << env.extensionLog(kProbe);
    ASSERT_TRUE(waitFor(
        [&] {
            return occurrences(managerLog(env), "clients will not use the cameras in its room") ==
                   2;
        },
        60s))
        << managerLog(env);
    // A client looking for the camera by id or name finds the real one
    // alone (it has a sink; the stand-ins have none) and can still record.
    int found = 0;
    for (const auto device : orvik::tools::readIDs(platform::cmio::kCMIOObjectSystemObject,
                                                   platform::cmio::kCMIOHardwarePropertyDevices)) {
        const auto deviceUID =
            orvik::tools::readString(device, platform::cmio::kCMIODevicePropertyDeviceUID);
        const auto deviceName =
            orvik::tools::readString(device, platform::cmio::kCMIOObjectPropertyName);
        if (deviceUID == uid || deviceName == name) {
            ++found;
        }
    }
    EXPECT_EQ(found, 1);
    ASSERT_NO_FATAL_FAILURE(expectACaptureClientStarts());
    EXPECT_EQ(env.extensionLog(kProbe).find("\nconnect\t"), std::string::npos)
        << "a stand-in was reached:\n"
        << env.extensionLog(kProbe);
}

// A camera's unique id stays with the extension that first held it: an
// extension that starts while that camera does not run (as at login, when
// every installed extension starts) and claims its id is refused, and a
// client finds the real camera once it starts. Deactivating the camera
// frees the id.
TEST(SandboxTest, AClaimStaysWithItsFirstHolderUntilItIsDeactivated) {
    ManagerEnvironment env;
    ASSERT_NO_FATAL_FAILURE(setDeveloperMode());
    const std::string app = env.makeAppBundle("Camera", "1.0", "1");
    auto camera = submitActivation(app);
    ASSERT_TRUE(camera->waitForEnd());
    ASSERT_EQ(camera->events().back(), "finished 0");
    ASSERT_TRUE(waitForCameraListed()) << env.extensionLog(kCameraIdentifier);
    // The camera stays installed but cannot start while the probe does.
    env.stopManager();
    const std::string installed = env.installRoot() + "/" + kCameraIdentifier;
    const std::string aside = env.folder() + "/camera-aside";
    std::filesystem::rename(installed, aside);
    const std::string uid(OrvikConfig::deviceIDText);
    const std::string deviceClaim = platform::cmio::wire::deviceClaimName(uid);
    ASSERT_NO_FATAL_FAILURE(installProbe(
        env, [&] { return "stand-in org.example.same-id " + uid + " Some Other Camera\n"; }));
    if (managerLog(env).find("without their own namespaces") != std::string::npos) {
        GTEST_SKIP() << "no user namespaces here: " << managerLog(env);
    }
    EXPECT_TRUE(waitFor(
        [&] {
            return managerLog(env).find(kProbe + " claims " + deviceClaim + ", which is kept for " +
                                        kCameraIdentifier) != std::string::npos;
        },
        60s))
        << managerLog(env);
    // The camera comes back and takes its own id; clients find it alone.
    std::filesystem::rename(aside, installed);
    camera = submitActivation(app);
    ASSERT_TRUE(camera->waitForEnd());
    ASSERT_EQ(camera->events().back(), "finished 0");
    // The names of the cameras a client finds under the id.
    const auto namesWithTheID = [&] {
        std::vector<std::string> names;
        for (const auto device :
             orvik::tools::readIDs(platform::cmio::kCMIOObjectSystemObject,
                                   platform::cmio::kCMIOHardwarePropertyDevices)) {
            if (orvik::tools::readString(device, platform::cmio::kCMIODevicePropertyDeviceUID) ==
                uid) {
                names.push_back(
                    orvik::tools::readString(device, platform::cmio::kCMIOObjectPropertyName)
                        .value_or("?"));
            }
        }
        return names;
    };
    const std::vector<std::string> real{std::string(OrvikConfig::deviceName)};
    ASSERT_TRUE(waitFor([&] { return namesWithTheID() == real; }, 60s))
        << testing::PrintToString(namesWithTheID()) << "\n"
        << managerLog(env);
    ASSERT_NO_FATAL_FAILURE(expectACaptureClientStarts());
    // Once the camera is deactivated its id is free: the probe, installed
    // again, is granted it.
    for (const std::string& identifier : {kCameraIdentifier, kProbe}) {
        auto removal = submitDeactivation(identifier);
        ASSERT_TRUE(removal->waitForEnd());
        ASSERT_EQ(removal->events().back(), "finished 0") << identifier;
    }
    ASSERT_NO_FATAL_FAILURE(installProbe(
        env, [&] { return "stand-in org.example.same-id " + uid + " Some Other Camera\n"; }));
    const std::vector<std::string> standIn{"Some Other Camera"};
    EXPECT_TRUE(waitFor([&] { return namesWithTheID() == standIn; }, 60s))
        << testing::PrintToString(namesWithTheID()) << "\n"
        << managerLog(env);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// What an extension uses is bounded while it runs: its log (moved aside
// however much it writes), its working folder, /tmp and room, its processes
// and its memory; and the user's own session can still fork while a fork
// bomb in the extension holds all it may. A user's session is the point,
// and root is exempt from process caps: as root, this test runs itself
// again as a normal user, whose own process limit the bomb would use up.
TEST(SandboxTest, LimitsHoldWhileItRuns) {
    if (rerunAsNormalUser(600)) {
        return;
    }
    ManagerEnvironment env;
    env.setVariable("ORVIK_SYSEXTD_LIMIT_PROCESSES", "100");
    env.setVariable("ORVIK_SYSEXTD_LIMIT_MEMORY_MB", "512");
    env.setVariable("ORVIK_SYSEXTD_LIMIT_FOLDER_MB", "8");
    ASSERT_NO_FATAL_FAILURE(installProbe(env, [] {
        return std::string("log-flood 20\nfill-folders 32\nmemory-hog 2048\nfork-bomb 1000\n");
    }));
    if (managerLog(env).find("without their own namespaces") != std::string::npos) {
        GTEST_SKIP() << "no user namespaces here: " << managerLog(env);
    }
    // The bomb holds all it may now: the session still forks.
    const pid_t session = ::fork();
    if (session == 0) {
        ::_exit(0);
    }
    EXPECT_GT(session, 0) << "the user's session cannot fork: " << std::strerror(errno);
    if (session > 0) {
        ::waitpid(session, nullptr, 0);
    }
    const std::string logPath = env.folder() + "/state/orvik/sysext/" + kProbe + ".log";
    const std::string log = readFile(logPath + ".old") + env.extensionLog(kProbe);
    expectWalls(log, {
                         {"work-fill", "No space left on device"},
                         {"tmp-fill", "Permission denied"},  // Landlock: /tmp is not its
                         {"room-fill", "Permission denied"},
                         {"fork-bomb", "Resource temporarily unavailable"},
                     });
    if (!kSanitized) {  // sanitizers reserve terabytes: no address-space cap there
        expectWalls(log, {{"memory-hog", "Cannot allocate memory"}});
    }
    for (const std::string& path : {logPath, logPath + ".old"}) {
        EXPECT_LE(std::filesystem::file_size(path), 1024u * 1024u) << path;
    }
    auto removal = submitDeactivation(kProbe);
    ASSERT_TRUE(removal->waitForEnd());
    EXPECT_EQ(removal->events().back(), "finished 0");
}

// A stop right after a start, while the camera is still entering its
// sandbox (where SIGTERM is ignored until it can take it), ends at once: no
// wait for the grace period, and no socket left in its room, every time.
TEST(SandboxTest, AStopDuringTheStartEndsItAndLeavesNoSocket) {
    ManagerEnvironment env;
    ASSERT_NO_FATAL_FAILURE(setDeveloperMode());
    const std::string app = env.makeAppBundle("Camera", "1.0", "1");
    const std::string room = env.runtimeDirectory() + "/providers/rooms/" +
                             platform::cmio::wire::roomName(kCameraIdentifier);
    for (int cycle = 0; cycle < 20; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        auto start = submitActivation(app);
        ASSERT_TRUE(start->waitForEnd());
        ASSERT_EQ(start->events().back(), "finished 0");
        auto stop = submitDeactivation();
        ASSERT_TRUE(stop->waitForEnd());
        ASSERT_EQ(stop->events().back(), "finished 0");
        EXPECT_TRUE(env.extensionProcesses().empty());
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(room, ec)) {
            ADD_FAILURE() << "left in its room: " << entry.path();
        }
    }
    EXPECT_EQ(managerLog(env).find("grace period"), std::string::npos) << managerLog(env);
}

// A process in a PID namespace of its own below this one (as a sandboxed
// app would be): its pid as seen from here, 0 when none can be made.
// *holder is to be killed and reaped afterwards.
pid_t processInAnotherPidNamespace(pid_t* holder) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        return 0;
    }
    *holder = ::fork();
    if (*holder == 0) {
        ::close(pipeFds[0]);
        pid_t inner = 0;
        if (::unshare(CLONE_NEWUSER | CLONE_NEWPID) == 0) {
            inner = ::fork();
            if (inner == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                ::pause();
                ::_exit(0);
            }
        }
        if (::write(pipeFds[1], &inner, sizeof inner) < 0) {
            ::_exit(1);
        }
        ::pause();
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    pid_t inner = 0;
    if (*holder < 0 || ::read(pipeFds[0], &inner, sizeof inner) != sizeof inner) {
        inner = 0;
    }
    ::close(pipeFds[0]);
    return inner;
}

// Who may talk to the manager, decided from the peer's pid.
TEST(SandboxTest, PeersOfTheManagerAreCheckedByPid) {
    pid_t holder = 0;
    const pid_t namespaced = processInAnotherPidNamespace(&holder);
    ASSERT_GT(holder, 0);
    const std::map<pid_t, std::string> none;
    const std::map<pid_t, std::string> asExtension = {{::getpid(), "org.example.x"}};
    struct Case {
        const char* name;
        pid_t peer;
        const std::map<pid_t, std::string>& supervised;
        bool refused;
    } cases[] = {
        {"a process of this namespace", ::getpid(), none, false},
        {"a peer in a namespace out of sight (pid 0)", 0, none, true},
        {"a process in a namespace below", namespaced, none, true},
        {"an extension", ::getpid(), asExtension, true},
        {"a child of an extension", holder, asExtension, true},
    };
    for (const Case& c : cases) {
        if (c.peer == namespaced && namespaced == 0) {
            continue;  // no namespaces here
        }
        EXPECT_EQ(ExtensionPeerCheck::refusal(c.peer, c.supervised).has_value(), c.refused)
            << c.name;
    }
    if (namespaced > 0) {
        ::kill(namespaced, SIGKILL);
    }
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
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
    platform::foundation::Error error;
    const bool set = ExtensionManagerControl::setDeveloperMode(true, &message, &error);
    ::unsetenv("ORVIK_SYSEXTD_STOP_GRACE_MS");
    ASSERT_TRUE(set) << error.localizedDescription;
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
