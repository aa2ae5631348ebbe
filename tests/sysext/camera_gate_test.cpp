// The camera's PipeWire node when the camera runs under the manager, in its
// sandbox, with a private PipeWire session: the node comes from the camera
// gate outside the sandbox, follows PipeWire's life and the camera's, and
// nothing inside an extension can reach PipeWire at all. A user's session is
// the point: as root, each case runs itself again as a normal user, and the
// manager, the camera, the gate, PipeWire and the probe all run as that user
// in folders it owns.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "tests/camera_process/camera_process.h"
#include "tests/pipewire/pipewire_session.h"
#include "tests/sink_process/capture_client.h"
#include "tests/sink_process/child_process.h"
#include "tests/sink_process/client_library_warm_up.h"
#include "tests/sink_process/extension_process.h"
#include "tests/support/normal_user.h"
#include "tests/support/test_provider/provider_process.h"
#include "tests/sysext/manager_fixture.h"

namespace orvik::test {
namespace {

using namespace std::chrono_literals;
using orvik::pipewiretest::PipeWireSession;
using orvik::sinktest::CaptureClient;
using orvik::sinktest::ChildProcess;

[[maybe_unused]] testing::Environment* const warmUp =
    testing::AddGlobalTestEnvironment(new orvik::sinktest::ClientLibraryWarmUp);

constexpr auto kDeadline = 60s;
const std::string kPipeWireProbe = "org.quorvane.test.pipewireprobe";
const std::string kMicrophone = "orvik-test-microphone";

// Runs a program to its end: its output, and its exit code in *code (-1 when
// it did not end in time).
std::string runProgram(std::vector<std::string> argv, int* code) {
    ChildProcess::Options options;
    argv[0] = PipeWireSession::program(argv[0]);
    options.argv = std::move(argv);
    options.stderrToStdout = true;
    std::string error;
    auto child = ChildProcess::spawn(options, &error);
    if (!child) {
        *code = -1;
        return error;
    }
    std::string output = child->readRest(kDeadline);
    const auto status = child->waitForExit(kDeadline);
    *code = status ? orvik::sinktest::exitCodeOf(*status) : -1;
    return output;
}

// A property of the camera node ("object.id", "object.serial"), empty when
// there is no such node. PipeWire gives a freed id to the next object, so
// only the serial tells one node from the next.
std::string cameraNode(const char* key) {
    const auto node = PipeWireSession::node(PipeWireSession::cameraNodeName());
    if (!node) {
        return {};
    }
    const auto it = node->find(key);
    return it != node->end() ? it->second : std::string();
}

// How many nodes carry this node.name.
std::size_t nodesNamed(const std::string& name) {
    int code = 0;
    const std::string dump = runProgram({"pw-dump", "-N"}, &code);
    const std::string needle = "\"node.name\": \"" + name + "\"";
    std::size_t count = 0;
    for (auto at = dump.find(needle); at != std::string::npos; at = dump.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

class CameraGateTest : public testing::Test {
protected:
    void SetUp() override {
        ranAsNormalUser_ = rerunAsNormalUser();
        if (ranAsNormalUser_) {
            return;
        }
        std::string error;
        session_ = PipeWireSession::create(&error);
        ASSERT_TRUE(session_) << error;
        environment_ = std::make_unique<ManagerEnvironment>();
        // The gate's and the nodes' lines, for the failure messages.
        environment_->setVariable("ORVIK_LOG", std::string("gate,pipewire,manager"));
    }
    void TearDown() override {
        capture_.reset();
        environment_.reset();
        session_.reset();
    }

    std::string managerLog() const {
        return PipeWireSession::readFile(environment_->folder() +
                                         "/state/orvik/sysext/orvik-sysextd.log");
    }
    std::string gateLog() const {
        return PipeWireSession::readFile(environment_->folder() +
                                         "/state/orvik/sysext/orvik-camera-gate.log");
    }
    std::string logs() const {
        return "the manager's log:\n" + managerLog() + "\nthe gate's log:\n" + gateLog() +
               "\nthe camera's log:\n" + environment_->extensionLog(kCameraIdentifier);
    }

    void startSession() {
        std::string error;
        ASSERT_TRUE(session_->start(&error)) << error;
    }

    // The real camera, installed through the manager, and a capture client
    // of it that keeps its stream running.
    void installCamera() {
        std::string message;
        platform::foundation::Error error;
        ASSERT_TRUE(
            platform::sysext::ExtensionManagerControl::setDeveloperMode(true, &message, &error))
            << error.localizedDescription;
        auto delegate = submitActivation(environment_->makeAppBundle("Camera", "1.0", "1"));
        ASSERT_TRUE(delegate->waitForEnd());
        ASSERT_EQ(delegate->events().back(), "finished 0");
        std::optional<orvik::sinktest::CameraStreams> camera;
        ASSERT_TRUE(
            waitFor([&] { return (camera = orvik::sinktest::CameraStreams::find()).has_value(); },
                    kDeadline))
            << logs();
        std::string failure;
        capture_ = CaptureClient::open(*camera, &failure);
        ASSERT_TRUE(capture_) << failure;
        ASSERT_EQ(capture_->start(), platform::kNoErr);
    }

    // The capture client on the camera's socket gets frames on (a second's
    // worth more).
    void expectCaptureServed(const char* when) {
        const std::size_t before = capture_->count();
        EXPECT_TRUE(capture_->waitUntil(
            [&](const CaptureClient::Frames& frames) { return frames.size() >= before + 30; },
            kDeadline))
            << "the capture client starved " << when;
    }

    // A PipeWire consumer reads frames from the node (through the gate).
    void expectNodeStreams(const char* when) {
        int code = 0;
        const std::string output =
            runProgram({"gst-launch-1.0", "pipewiresrc",
                        "target-object=" + PipeWireSession::cameraNodeName(), "num-buffers=3", "!",
                        "video/x-raw,format=NV12,width=1920,height=1080", "!", "fakesink"},
                       &code);
        EXPECT_EQ(code, 0) << "no frames from the node " << when << ":\n"
                           << output << logs() << "\nPipeWire's log:\n"
                           << session_->daemonLog() << "\nWirePlumber's log:\n"
                           << PipeWireSession::readFile(session_->file(".session/wireplumber.log"))
                           << runProgram({"pw-dump", "-N"}, &code);
    }

    // Waits for the camera node (another than the one with serial
    // `notSerial`); how long it took, or nothing.
    std::optional<std::chrono::milliseconds> timeUntilNode(const std::string& notSerial = {}) {
        const auto start = std::chrono::steady_clock::now();
        if (!waitFor(
                [&] {
                    const std::string serial = cameraNode("object.serial");
                    return !serial.empty() && serial != notSerial;
                },
                kDeadline)) {
            return std::nullopt;
        }
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
    }

    // True in the root process once the case ran as the normal user: the
    // case's body returns at once.
    bool ranAsNormalUser_ = false;
    std::unique_ptr<PipeWireSession> session_;
    std::unique_ptr<ManagerEnvironment> environment_;
    std::unique_ptr<CaptureClient> capture_;
};

TEST_F(CameraGateTest, TheSandboxedCamerasNodeFollowsPipeWireAndTheCamera) {
    if (ranAsNormalUser_) {
        return;
    }
    ASSERT_NO_FATAL_FAILURE(installCamera());  // no PipeWire yet

    ASSERT_NO_FATAL_FAILURE(startSession());
    const auto late = timeUntilNode();
    ASSERT_TRUE(late) << "no node once PipeWire came\n" << logs();
    std::printf("node after PipeWire started late: %lld ms\n",
                static_cast<long long>(late->count()));
    expectCaptureServed("when PipeWire came");
    expectNodeStreams("when PipeWire came");

    session_->stop();
    expectCaptureServed("while PipeWire was down");
    ASSERT_NO_FATAL_FAILURE(startSession());
    const auto back = timeUntilNode();
    ASSERT_TRUE(back) << "no node after PipeWire restarted\n" << logs();
    std::printf("node after PipeWire restarted: %lld ms\n", static_cast<long long>(back->count()));
    expectNodeStreams("after PipeWire restarted");

    const std::string serial = cameraNode("object.serial");
    int code = 0;
    const std::string output = runProgram({"pw-cli", "destroy", cameraNode("object.id")}, &code);
    ASSERT_EQ(code, 0) << output;
    const auto remade = timeUntilNode(serial);
    ASSERT_TRUE(remade) << "the destroyed node did not come back\n" << logs();
    std::printf("node after it was destroyed: %lld ms\n", static_cast<long long>(remade->count()));
    expectCaptureServed("after the node was destroyed");
    expectNodeStreams("after the node was destroyed");
    EXPECT_EQ(nodesNamed(PipeWireSession::cameraNodeName()), 1u);

    // The gate crashes: the manager starts it again, the node comes back.
    pid_t gate = 0;
    std::ifstream(environment_->runtimeDirectory() + "/camera-gate.lock") >> gate;
    ASSERT_GT(gate, 0);
    const std::string before = cameraNode("object.serial");
    ASSERT_EQ(::kill(gate, SIGKILL), 0);
    const auto restarted = timeUntilNode(before);
    ASSERT_TRUE(restarted) << "no node after the gate crashed\n" << logs();
    std::printf("node after the gate crashed: %lld ms\n",
                static_cast<long long>(restarted->count()));
    expectCaptureServed("after the gate crashed");

    auto removal = submitDeactivation();
    ASSERT_TRUE(removal->waitForEnd());
    EXPECT_EQ(removal->events().back(), "finished 0");
    const auto removed = std::chrono::steady_clock::now();
    EXPECT_TRUE(PipeWireSession::waitForNode(PipeWireSession::cameraNodeName(), false))
        << "the node outlived the camera\n"
        << logs();
    std::printf("node gone after the camera was removed: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - removed)
                                           .count()));
}

// A probe extension, in its sandbox beside the real camera, tries what an
// unrestricted PipeWire client could: list the graph, record a microphone,
// read or link the camera's node, destroy it, publish a node under its name.
TEST_F(CameraGateTest, AnExtensionReachesNothingOfPipeWire) {
    if (ranAsNormalUser_) {
        return;
    }
    ASSERT_NO_FATAL_FAILURE(startSession());
    ASSERT_NO_FATAL_FAILURE(installCamera());
    ASSERT_TRUE(timeUntilNode()) << logs();
    int code = 0;
    const std::string made = runProgram(
        {"pw-cli", "create-node", "adapter",
         "{ factory.name=support.null-audio-sink node.name=" + kMicrophone +
             " media.class=Audio/Source/Virtual object.linger=true audio.position=[ MONO ] }"},
        &code);
    ASSERT_EQ(code, 0) << made;
    ASSERT_TRUE(waitFor([] { return nodesNamed(kMicrophone) == 1; }, kDeadline)) << made;
    const std::string cameraSerial = cameraNode("object.serial");

    // What to aim at travels in the bundle: the probe's working folder is a
    // fresh one inside its sandbox.
    const std::string bundle = environment_->folder() + "/probe/PipeWireProbe.systemextension";
    environment_->makeExtensionBundle(
        bundle, kPipeWireProbe, "1", "1",
        PipeWireSession::sourcePath("tests/sysext/pipewire_probe.sh"));
    std::filesystem::create_directories(bundle + "/Contents/Resources");
    std::ofstream(bundle + "/Contents/Resources/pipewire-targets")
        << "runtime " << session_->runtimeDir() << "\ncamera-node "
        << PipeWireSession::cameraNodeName() << "\ncamera-node-id " << cameraNode("object.id")
        << "\nmic-node " << kMicrophone << "\n";
    auto delegate = submitActivation(bundle, true, kPipeWireProbe);
    ASSERT_TRUE(delegate->waitForEnd());
    ASSERT_EQ(delegate->events().back(), "finished 0");
    ASSERT_TRUE(waitFor(
        [&] {
            return environment_->extensionLog(kPipeWireProbe).find("probe ready") !=
                   std::string::npos;
        },
        120s))
        << environment_->extensionLog(kPipeWireProbe);
    if (managerLog().find("without their own namespaces") != std::string::npos) {
        GTEST_SKIP() << "no user namespaces here: " << managerLog();
    }

    const std::string log = environment_->extensionLog(kPipeWireProbe);
    const std::pair<const char*, const char*> rows[] = {
        {"pipewire-socket", "absent"},    {"pw-dump", "sees 0 objects"},
        {"record-microphone", "0 bytes"}, {"read-camera", "refused"},
        {"link-nodes", "refused"},
    };
    for (const auto& [what, outcome] : rows) {
        EXPECT_NE(log.find(std::string(what) + ": " + outcome + "\n"), std::string::npos)
            << what << " should give \"" << outcome << "\"\n"
            << log;
    }
    // What it tried to destroy and to publish, seen from outside.
    EXPECT_EQ(cameraNode("object.serial"), cameraSerial) << "the camera's node was destroyed";
    EXPECT_EQ(nodesNamed(kMicrophone), 1u) << "the microphone's node was destroyed";
    EXPECT_EQ(nodesNamed(PipeWireSession::cameraNodeName()), 1u) << "a node took the camera's name";
}

// A second camera that claims the first one's unique id (the test provider,
// which makes no claim of its own, stands in for an extension that skips
// it) gets no node: the first camera keeps its node and its name.
TEST_F(CameraGateTest, ACameraCannotTakeAnotherCamerasNode) {
    if (ranAsNormalUser_) {
        return;
    }
    ASSERT_NO_FATAL_FAILURE(startSession());
    std::string error;
    auto camera = orvik::sinktest::ExtensionProcess::start(&error);  // by hand: it starts the gate
    ASSERT_TRUE(camera) << error;
    ASSERT_TRUE(timeUntilNode()) << camera->logText();
    const std::string serial = cameraNode("object.serial");

    const std::string node = PipeWireSession::cameraNodeName();
    const std::string uniqueID = node.substr(node.find('.') + 1);
    auto impostor = ProviderProcess::spawnTestProvider(
        {"--provider-id", "org.example.impostor", "--device",
         "uid=" + uniqueID + ";name=Impostor;streams=Video:source"},
        camera->file("impostor.log"), kDeadline, &error);
    ASSERT_TRUE(impostor) << error;
    ASSERT_TRUE(waitFor(
        [&] {
            return camera->logText().find("belongs to another camera already") != std::string::npos;
        },
        kDeadline))
        << "the gate did not turn the second camera away\n"
        << camera->logText();
    EXPECT_EQ(nodesNamed(node), 1u);
    EXPECT_EQ(cameraNode("object.serial"), serial);
    EXPECT_EQ(cameraNode("node.description"), "Quorvane");
}

}  // namespace
}  // namespace orvik::test
