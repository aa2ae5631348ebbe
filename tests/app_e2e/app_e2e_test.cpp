// Quorvane Camera Orvik end to end, as a person uses it: the real application
// under Xvfb, driven with real input events (xdotool), the extension manager,
// the camera extension it installs, and a capture client that looks at what
// the camera shows; the keyboard and the clipboard as a person uses them.
// Private folders (runtime, XDG config and data); developer mode on and camera
// access granted beforehand, so no dialog comes up, except in the tests of
// the dialogs themselves.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/capture-auth/consent_store.h"
#include "platform/sysext/extension_manager_control.h"
#include "shared/orvik_config.h"
#include "tests/app_e2e/child_process.h"
#include "tests/frame_pusher/device_tree.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace orvik::test {
namespace {

const std::string kBuild =
    std::getenv("ORVIK_BUILD_DIR") != nullptr ? std::getenv("ORVIK_BUILD_DIR") : ".";

bool haveProgram(const std::string& name) {
    return runProgram({"sh", "-c", "command -v " + name + " >/dev/null"}) == 0;
}

enum class Picture { none, grey, pattern };

// One frame of the camera as a capture client receives it (NV12): a uniform
// luma plane is the grey placeholder; the test pattern is anything but.
Picture lookAtCamera(const std::string& folder) {
    const std::string path = folder + "/frame.nv12";
    fs::remove(path);
    if (runProgram({kBuild + "/tools/capture/orvik-capture", "record", "--device", "Quorvane",
                    "--frames", "1", "--format", "nv12", "--wait", "5", "--output", path}) != 0) {
        return Picture::none;
    }
    const std::string frame = readFile(path);
    const std::size_t luma = std::size_t{1920} * 1080;
    if (frame.size() < luma) {
        return Picture::none;
    }
    const auto [low, high] = std::minmax_element(
        frame.begin(), frame.begin() + static_cast<long>(luma), [](char a, char b) {
            return static_cast<unsigned char>(a) < static_cast<unsigned char>(b);
        });
    return static_cast<unsigned char>(*high) - static_cast<unsigned char>(*low) <= 2
               ? Picture::grey
               : Picture::pattern;
}

// Looks at the camera until it shows `wanted` or the deadline passes.
bool cameraShows(Picture wanted, const std::string& folder, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (lookAtCamera(folder) == wanted) {
            return true;
        }
    }
    return false;
}

bool cameraListed() {
    const std::string uid = OrvikConfig::deviceID().uuidString();
    const auto devices = listDevices();
    return std::any_of(devices.begin(), devices.end(),
                       [&](const DeviceSummary& d) { return d.uid == uid; });
}

// The client library starts its IO thread (and opens its fds) on first use
// and keeps it for the process: start it before the first test counts fds.
class ClientLibraryEnvironment : public testing::Environment {
public:
    void SetUp() override {
        char pattern[] = "/tmp/orvik-e2e-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        ::setenv("CMIO_RUNTIME_DIR", pattern, 1);
        listDevices();
        std::error_code ignored;
        fs::remove_all(pattern, ignored);
    }
};

[[maybe_unused]] testing::Environment* const clientLibraryEnvironment =
    testing::AddGlobalTestEnvironment(new ClientLibraryEnvironment);

class AppEndToEndTest : public testing::Test {
protected:
    void SetUp() override {
        if (!haveProgram("Xvfb") || !haveProgram("xdotool")) {
            GTEST_SKIP() << "needs Xvfb and xdotool (scripts/packages-app.txt)";
        }
        char pattern[] = "/tmp/orvik-e2e-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        fs::create_directories(root_ + "/runtime");
        fs::permissions(root_ + "/runtime", fs::perms::owner_all);
        ::setenv("CMIO_RUNTIME_DIR", (root_ + "/runtime").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (root_ + "/state").c_str(), 1);
        ::unsetenv("WAYLAND_DISPLAY");
        // Sanitizer builds: the programs started from here (through the
        // extension manager too) ignore leaks inside libdbus (lsan.supp).
        ::setenv("LSAN_OPTIONS", "suppressions=" ORVIK_E2E_LSAN_SUPPRESSIONS, 1);

        // Xvfb on a display of its own choosing: it writes the number to its
        // standard output (the file display), its messages go to xvfb.log.
        xvfb_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{
                "sh", "-c",
                "exec Xvfb -displayfd 1 -screen 0 1280x800x24 -nolisten tcp 2>'" + root_ +
                    "/xvfb.log'"},
            root_ + "/display");
        ASSERT_TRUE(xvfb_->waitForOutput("\n", 20s)) << readFile(root_ + "/xvfb.log");
        const std::string number = xvfb_->output();
        display_ = ":" + number.substr(0, number.find('\n'));
        ::setenv("DISPLAY", display_.c_str(), 1);
        // The server named its display; make sure clients get through to it
        // before anything else depends on that.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        bool reachable = false;
        while (!reachable && std::chrono::steady_clock::now() < deadline && xvfb_->isRunning()) {
            reachable = runProgram({"xdotool", "getdisplaygeometry"}) == 0;
        }
        ASSERT_TRUE(reachable) << "display " << display_ << " not reachable\n"
                               << readFile(root_ + "/xvfb.log");

        std::string message, error;
        manager_ = startExtensionManager(root_, &error);
        ASSERT_TRUE(manager_) << error;
        platform::foundation::Error controlError;
        ASSERT_TRUE(platform::sysext::ExtensionManagerControl::setDeveloperMode(true, &message,
                                                                                &controlError))
            << controlError.localizedDescription;
        platform::foundation::Error storeError;
        ASSERT_TRUE(platform::capture_auth::ConsentStore().setStatus(
            ORVIK_APP_BUNDLE_ID, platform::capture_auth::AVMediaTypeVideo,
            platform::capture_auth::AVAuthorizationStatus::authorized, &storeError))
            << storeError.localizedDescription;
    }

    void TearDown() override {
        const bool failed = HasFailure();
        app_.reset();
        // The manager stops the extensions it runs.
        manager_.reset();
        endProcessInPidFile(root_ + "/runtime/sysextd.lock");
        xvfb_.reset();
        if (failed) {
            std::printf("DISPLAY %s\n", display_.c_str());
            for (const char* log : {"/app.log", "/xvfb.log", "/sysextd.log", kManagerLog}) {
                std::printf("---- %s\n%s", log, readFile(root_ + log).c_str());
            }
        }
        std::error_code ignored;
        if (!root_.empty()) {
            fs::remove_all(root_, ignored);
        }
        listDevices();
    }

    // The manager writes its own log file, whoever starts it.
    static constexpr const char* kManagerLog = "/state/orvik/sysext/orvik-sysextd.log";

    // Whether the manager's log shows `text` within `timeout`.
    bool managerLogged(const std::string& text, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (readFile(root_ + kManagerLog).find(text) != std::string::npos) {
                return true;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(50ms);
        }
    }

    std::string xdotool(const std::vector<std::string>& args) {
        std::vector<std::string> all = {"xdotool"};
        all.insert(all.end(), args.begin(), args.end());
        std::string out;
        runProgram(all, &out);
        return out;
    }
    // The first window whose name matches, or "" at the deadline. A search
    // ends with an X error (BadWindow) when a window it looks at goes away
    // meanwhile, as Qt's short-lived start-up windows do: search again.
    std::string findWindow(const std::string& name, std::chrono::seconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            std::string found;
            if (runProgram({"timeout", "10", "xdotool", "search", "--sync", "--name", name},
                           &found) == 0 &&
                found.find('\n') != std::string::npos) {
                return found.substr(0, found.find('\n'));
            }
        }
        return {};
    }
    // Another program's window named `name` once it takes keys: shown
    // (mapped) and holding the keyboard focus, which a dialog takes once
    // the server has mapped it. A window found by name alone may not be
    // shown yet, or may be a closed dialog's that is not gone yet (and its
    // id can come back with the next one), and a key sent to it reaches
    // no one or the wrong one. "" at the deadline.
    std::string waitForFocusedWindow(const std::string& name, std::chrono::seconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            std::string focus;
            std::string shown;
            // A search stops with an X error when a window it looks at goes
            // away meanwhile: look again.
            if (runProgram({"xdotool", "getwindowfocus", "-f"}, &focus) == 0 &&
                runProgram({"timeout", "10", "xdotool", "search", "--onlyvisible", "--name", name},
                           &shown) == 0) {
                focus = focus.substr(0, focus.find('\n'));
                std::istringstream windows(shown);
                for (std::string window; std::getline(windows, window);) {
                    if (window == focus) {
                        return window;
                    }
                }
            }
            std::this_thread::sleep_for(50ms);
        }
        return {};
    }
    // Pointer into the window at (x, y), optionally a click there.
    void pointAt(int x, int y, bool click) {
        xdotool({"mousemove", "--window", window_, std::to_string(x), std::to_string(y)});
        if (click) {
            xdotool({"click", "1"});
        }
    }
    // Keys pressed in the window, as xdotool names them ("ctrl+space").
    void pressKeys(const std::vector<std::string>& keys) {
        std::vector<std::string> args = {"key", "--delay", "50"};
        args.insert(args.end(), keys.begin(), keys.end());
        xdotool(args);
    }
    void startApp() {
        app_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{kBuild +
                                     "/QuorvaneCameraOrvik.app/Contents/MacOS/QuorvaneCameraOrvik"},
            root_ + "/app.log");
        window_ = findWindow("^Quorvane Camera Orvik$", 30s);
        ASSERT_FALSE(window_.empty()) << "the window did not appear";
    }
    // How many times the app has logged `text` (its log lines go to the
    // system log, here its standard error, as well).
    std::size_t logged(const std::string& text) const {
        const std::string output = app_->output();
        std::size_t count = 0;
        for (std::size_t at = output.find(text); at != std::string::npos;
             at = output.find(text, at + text.size())) {
            ++count;
        }
        return count;
    }
    // Waits until the app has logged `text` `count` times.
    bool waitForLogged(const std::string& text, std::size_t count, std::chrono::seconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (logged(text) < count) {
            if (std::chrono::steady_clock::now() >= deadline || !app_->isRunning()) {
                return false;
            }
            app_->waitForOutput(text, 200ms);
        }
        return true;
    }
    platform::capture_auth::AVAuthorizationStatus cameraAccess() const {
        return platform::capture_auth::ConsentStore().status(
            ORVIK_APP_BUNDLE_ID, platform::capture_auth::AVMediaTypeVideo);
    }

    void pressSpace() {
        // Keyboard focus follows the pointer; a click in the log area makes
        // the window Qt's active one.
        pointAt(260, 200, true);
        xdotool({"key", "space"});
    }

    std::string root_;
    std::string display_;
    std::string window_;
    std::unique_ptr<ChildProcess> xvfb_;
    std::unique_ptr<ChildProcess> manager_;
    std::unique_ptr<ChildProcess> app_;
};

TEST_F(AppEndToEndTest, InstallPushStopRemove) {
    ASSERT_NO_FATAL_FAILURE(startApp());
    // The window is named before it is sized and given its icon: on a busy
    // machine a look right after it appeared can come first.
    std::string geometry;
    std::string icon;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    do {
        geometry = xdotool({"getwindowgeometry", "--shell", window_});
        icon.clear();
        runProgram({"xprop", "-id", window_, "_NET_WM_ICON"}, &icon);
        if (geometry.find("WIDTH=520\n") != std::string::npos &&
            icon.find("Icon (16 x 16)") != std::string::npos) {
            break;
        }
        std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < deadline);
    EXPECT_NE(geometry.find("WIDTH=520\n"), std::string::npos) << geometry;
    // The window carries the application's icon.
    EXPECT_NE(icon.find("Icon (16 x 16)"), std::string::npos) << icon.substr(0, 200);

    // Install camera (the first button, from x 16 in the first row).
    pointAt(40, 28, true);
    ASSERT_TRUE(app_->waitForOutput("QuorvaneOrvik: Camera installed.", 60s));
    EXPECT_EQ(app_->output().find("Needs approval"), std::string::npos);
    ASSERT_TRUE(waitForDevices([](const auto&) { return cameraListed(); }, 30s));

    pressSpace();
    ASSERT_TRUE(app_->waitForOutput("QuorvaneOrvik: Connected to the sink stream", 30s));
    EXPECT_TRUE(cameraShows(Picture::pattern, root_, 20s))
        << "the capture client never saw the test pattern";

    pressSpace();
    ASSERT_TRUE(app_->waitForOutput("QuorvaneOrvik: Stopped pushing", 30s));
    const auto stopped = std::chrono::steady_clock::now();
    EXPECT_TRUE(cameraShows(Picture::grey, root_, 20s)) << "the camera never went back to grey";
    // A figure, not a rule (timing belongs to the extension's own tests).
    std::printf("grey seen %lld ms after the stop line\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - stopped)
                                           .count()));

    // Remove camera (the second button of the first row).
    pointAt(150, 28, true);
    ASSERT_TRUE(app_->waitForOutput("QuorvaneOrvik: Camera removed.", 60s));
    EXPECT_TRUE(waitForDevices([](const auto&) { return !cameraListed(); }, 30s))
        << "the camera is still listed";
    EXPECT_TRUE(app_->isRunning());
}

// Keyboard only: Tab to a button and Return presses it; Space with Ctrl,
// Alt or Super presses nothing; the log's selection reaches the clipboard.
TEST_F(AppEndToEndTest, KeysDoWhatTheySay) {
    if (!haveProgram("xclip")) {
        GTEST_SKIP() << "needs xclip (scripts/packages-app.txt)";
    }
    startApp();
    // Into the log (the window is active and the log has the focus), Tab
    // round to "Install camera", Return.
    pointAt(260, 200, true);
    pressKeys({"Tab", "Return"});
    ASSERT_TRUE(app_->waitForOutput("QuorvaneOrvik: Camera installed.", 60s));
    EXPECT_EQ(logged("QuorvaneOrvik: Activation requested for "), 1u);
    // The extension is started by then, but its camera shows only once the
    // contained process has come up and listens.
    ASSERT_TRUE(waitForDevices([](const auto&) { return cameraListed(); }, 30s));

    // "Remove camera" focused: Space with a modifier is nobody's key. The
    // bare Space after them (the push shortcut) is handled after them, so
    // its line shows they have been handled.
    pressKeys({"Tab", "ctrl+space", "alt+space", "super+space", "ctrl+alt+space", "space"});
    ASSERT_TRUE(app_->waitForOutput("QuorvaneOrvik: Connected to the sink stream", 30s));
    pressKeys({"space"});
    ASSERT_TRUE(app_->waitForOutput("QuorvaneOrvik: Stopped pushing", 30s));
    EXPECT_EQ(logged("QuorvaneOrvik: Deactivation requested"), 0u);

    // Select all and copy, by keys, in the log: the clipboard (not only the
    // primary selection) holds its lines, time stamp, two spaces, message.
    pointAt(260, 200, true);
    pressKeys({"ctrl+a", "ctrl+c"});
    std::vector<std::string> messages;
    {
        std::istringstream output(app_->output());
        for (std::string line; std::getline(output, line);) {
            const std::size_t at = line.find("QuorvaneOrvik: ");
            if (at != std::string::npos) {
                messages.push_back(line.substr(at + std::string("QuorvaneOrvik: ").size()));
            }
        }
    }
    ASSERT_GE(messages.size(), 4u);
    std::string clipboard;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    do {
        runProgram({"timeout", "10", "xclip", "-o", "-selection", "clipboard", "-t", "UTF8_STRING"},
                   &clipboard);
    } while (clipboard.empty() && std::chrono::steady_clock::now() < deadline);
    std::vector<std::string> lines;
    {
        std::istringstream text(clipboard);
        for (std::string line; std::getline(text, line);) {
            lines.push_back(line);
        }
    }
    ASSERT_EQ(lines.size(), messages.size()) << clipboard;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::size_t gap = lines[i].find("  ");
        ASSERT_NE(gap, std::string::npos) << lines[i];
        EXPECT_EQ(lines[i].substr(gap + 2), messages[i]);
    }
    EXPECT_TRUE(app_->isRunning());
}

// Consent only on purpose: Space pressed twice opens the camera-access
// dialog and answers nothing; an approval prompt closed without an answer
// comes back on the next Install.
TEST_F(AppEndToEndTest, ConsentIsAskedAndOnlyGivenOnPurpose) {
    std::string message;
    platform::foundation::Error error;
    ASSERT_TRUE(
        platform::sysext::ExtensionManagerControl::setDeveloperMode(false, &message, &error))
        << error.localizedDescription;
    platform::foundation::Error storeError;
    ASSERT_TRUE(platform::capture_auth::ConsentStore().setStatus(
        ORVIK_APP_BUNDLE_ID, platform::capture_auth::AVMediaTypeVideo,
        platform::capture_auth::AVAuthorizationStatus::notDetermined, &storeError))
        << storeError.localizedDescription;
    startApp();

    // Space, and Space again as the dialog comes up.
    pointAt(260, 200, true);
    xdotool({"key", "--delay", "150", "space", "space"});
    // Escape closes it without an answer (pressed until it has, as the
    // dialog may still be on its way).
    const std::string denied = "QuorvaneOrvik: Camera access denied";
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (logged(denied) == 0 && std::chrono::steady_clock::now() < deadline) {
        xdotool({"key", "Escape"});
        app_->waitForOutput(denied, 1s);
    }
    ASSERT_GE(logged(denied), 1u)
        << "the access dialog never closed without an answer; camera access is now "
        << static_cast<int>(cameraAccess()) << " (0 not determined)";
    EXPECT_EQ(cameraAccess(), platform::capture_auth::AVAuthorizationStatus::notDetermined);
    EXPECT_EQ(logged("QuorvaneOrvik: Connected to the sink stream"), 0u);
    EXPECT_EQ(logged("QuorvaneOrvik: No camera named"), 0u);

    // Install: the extension manager's approval prompt asks. Escape closes
    // it without an answer; the request keeps waiting.
    pointAt(40, 28, true);
    ASSERT_TRUE(app_->waitForOutput("QuorvaneOrvik: Needs approval", 60s));
    // The prompt is another program's window: pressed once it has the
    // keyboard focus, the keys go to it as a person's do, press and release
    // (the release then reaches the window below, which ignores it).
    ASSERT_FALSE(waitForFocusedWindow("^Camera Extension Blocked$", 60s).empty())
        << "no approval prompt with the keyboard focus";
    xdotool({"key", "Escape"});
    ASSERT_TRUE(managerLogged("stays waiting for approval", 30s));

    // Install again: asked again. Return takes Allow, the default.
    pointAt(40, 28, true);
    ASSERT_FALSE(waitForFocusedWindow("^Camera Extension Blocked$", 60s).empty())
        << "the next Install did not ask again";
    xdotool({"key", "Return"});
    ASSERT_TRUE(app_->waitForOutput("QuorvaneOrvik: Camera installed.", 60s));
    EXPECT_TRUE(app_->isRunning());
}

TEST(AppEntryTest, NoDisplayIsAClearMessageAndStatus1) {
    // Unset, or set to a server that does not answer (an ssh leftover): the
    // same message with the reason, and 1, never Qt's abort.
    struct Case {
        std::string display;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"-u DISPLAY", "no display (DISPLAY and WAYLAND_DISPLAY are unset)"},
        {"DISPLAY=:999", "no display (cannot connect to the X display \":999\")"},
    };
    for (const Case& c : cases) {
        std::string output;
        const int status = runProgram(
            {"sh", "-c",
             "exec env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM " + c.display + " '" + kBuild +
                 "/QuorvaneCameraOrvik.app/Contents/MacOS/QuorvaneCameraOrvik' 2>&1"},
            &output);
        EXPECT_EQ(status, 1) << c.display << ": " << output;
        EXPECT_NE(output.find(c.reason), std::string::npos) << output;
        EXPECT_NE(output.find("Run it on a desktop"), std::string::npos) << output;
    }
}

}  // namespace
}  // namespace orvik::test
