// Camera access: the consent store and requestAccessForMediaType with and
// without a registered prompt, in a private XDG_CONFIG_HOME.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "platform/capture-auth/av_capture_device.h"
#include "platform/capture-auth/consent_store.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/bundle.h"

namespace {

namespace fs = std::filesystem;
using namespace platform::capture_auth;
using namespace std::chrono_literals;

// Creates a unique folder under /tmp, or returns an empty string if mkdtemp fails.
std::string makeFolder() {
    std::string pattern = "/tmp/orvik-capture-auth-XXXXXX";
    return ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

// Runs the main queue (where prompts are called) until `done` is ready.
template <typename T>
std::optional<T> runMainUntil(std::future<T>& done, std::chrono::seconds timeout = 30s) {
    // Prompts and completions run on the main queue, which advances only when the test drains it.
    // Each pass waits up to 20 ms for the queue's wakeup fd and then drains it, so the loop does
    // not spin. It gives up with nullopt at the deadline instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (done.wait_for(0s) != std::future_status::ready) {
        if (std::chrono::steady_clock::now() > deadline) {
            return std::nullopt;
        }
        pollfd p{platform::dispatch::mainQueueWakeupFd(), POLLIN, 0};
        ::poll(&p, 1, 20);
        platform::dispatch::drainMainQueue();
    }
    return done.get();
}

// Turns the completion callback into a future. std::promise is move-only, so the lambda holds it
// through a shared_ptr, which keeps the lambda copyable.
std::future<bool> request() {
    auto promise = std::make_shared<std::promise<bool>>();
    auto future = promise->get_future();
    AVCaptureDevice::requestAccessForMediaType(
        AVMediaTypeVideo, [promise](bool granted) { promise->set_value(granted); });
    return future;
}

// The library's completion queue and the main queue live for the process:
// make them before the first test so the fd check does not count them.
class CaptureAuthEnvironment : public ::testing::Environment {
public:
    // Stores an authorized decision first, so the warm-up request is answered without a prompt and
    // only brings up the queues. The folder is then removed, and each test points XDG_CONFIG_HOME
    // at its own.
    void SetUp() override {
        const std::string folder = makeFolder();
        ::setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
        ConsentStore().setStatus(platform::foundation::Bundle::mainBundle().bundleIdentifier(),
                                 AVMediaTypeVideo, AVAuthorizationStatus::authorized);
        auto answer = request();
        runMainUntil(answer);
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
};
[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new CaptureAuthEnvironment);

class CaptureAccessTest : public ::testing::Test {
protected:
    // Each test starts with an empty config folder of its own and no prompt registered.
    void SetUp() override {
        folder_ = makeFolder();
        ::setenv("XDG_CONFIG_HOME", folder_.c_str(), 1);
        setCaptureAccessPrompt(nullptr);
    }
    // The prompt is cleared first, since the lambdas registered by the tests hold references to
    // their locals.
    void TearDown() override {
        setCaptureAccessPrompt(nullptr);
        std::error_code ec;
        fs::remove_all(folder_, ec);
        ::unsetenv("XDG_CONFIG_HOME");
    }
    std::string app() const {
        return platform::foundation::Bundle::mainBundle().bundleIdentifier();
    }
    // The store lives under XDG_CONFIG_HOME; the first test checks that store.path() agrees.
    std::string storePath() const { return folder_ + "/orvik/camera-access.json"; }

    std::string folder_;
};

TEST_F(CaptureAccessTest, StoreKeepsDecisionsAndReportsACorruptFile) {
    const ConsentStore store;
    EXPECT_EQ(store.path(), storePath());
    platform::foundation::Error error;
    EXPECT_EQ(store.status("org.example.A", AVMediaTypeVideo, &error),
              AVAuthorizationStatus::notDetermined);
    // An empty error domain means that no error was reported.
    EXPECT_EQ(error.domain, "");  // no file yet is no fault

    struct Step {
        AVAuthorizationStatus set;
        AVAuthorizationStatus read;
    };
    // Each decision reads back as set, notDetermined included, and never touches the other
    // application.
    for (const Step step :
         {Step{AVAuthorizationStatus::authorized, AVAuthorizationStatus::authorized},
          Step{AVAuthorizationStatus::denied, AVAuthorizationStatus::denied},
          Step{AVAuthorizationStatus::notDetermined, AVAuthorizationStatus::notDetermined}}) {
        ASSERT_TRUE(store.setStatus("org.example.A", AVMediaTypeVideo, step.set, &error))
            << error.localizedDescription;
        EXPECT_EQ(store.status("org.example.A", AVMediaTypeVideo), step.read);
        EXPECT_EQ(store.status("org.example.B", AVMediaTypeVideo),
                  AVAuthorizationStatus::notDetermined);
    }

    // Truncated JSON, a top-level array, "applications" as an array, and an unknown status value.
    const char* const corrupt[] = {
        "{\"applications\": ", "[]", "{\"applications\": []}",
        "{\"applications\": {\"org.example.A\": {\"video\": \"maybe\"}}}"};
    for (const char* text : corrupt) {
        SCOPED_TRACE(text);
        // The temporary stream is flushed and closed at the end of this statement, before load
        // reads the file.
        std::ofstream(storePath()) << text;
        error = {};
        EXPECT_FALSE(store.load(&error));
        EXPECT_EQ(error.domain, platform::capture_auth::ConsentStoreErrorDomain);
        EXPECT_EQ(error.code, platform::capture_auth::ConsentStoreErrorCorrupt);
        EXPECT_EQ(error.localizedDescription.rfind(
                      "the camera-access store " + storePath() + " is corrupt: ", 0),
                  0U)
            << error.localizedDescription;
        // A corrupt store reads as undecided.
        EXPECT_EQ(store.status("org.example.A", AVMediaTypeVideo),
                  AVAuthorizationStatus::notDetermined);
        // A new decision replaces it; the bad file is kept aside.
        ASSERT_TRUE(store.setStatus("org.example.A", AVMediaTypeVideo,
                                    AVAuthorizationStatus::denied, &error));
        EXPECT_EQ(store.status("org.example.A", AVMediaTypeVideo), AVAuthorizationStatus::denied);
        // The corrupt file is renamed aside with a .corrupt suffix rather than deleted.
        EXPECT_TRUE(fs::exists(storePath() + ".corrupt"));
    }
}

// The registered prompt would grant access. A count of 0 shows the stored decisions were used, and
// the denied case returning false confirms it.
TEST_F(CaptureAccessTest, DecidedAccessIsAnsweredWithoutAPrompt) {
    std::atomic<int> prompts{0};
    setCaptureAccessPrompt([&](const CaptureAccessPromptRequest&, CaptureAccessAnswer answer) {
        ++prompts;
        answer(true);
    });
    for (const auto& [stored, expected] : {std::pair{AVAuthorizationStatus::authorized, true},
                                           std::pair{AVAuthorizationStatus::denied, false}}) {
        ASSERT_TRUE(ConsentStore().setStatus(app(), AVMediaTypeVideo, stored));
        auto answer = request();
        EXPECT_EQ(runMainUntil(answer), expected);
        EXPECT_EQ(AVCaptureDevice::authorizationStatusForMediaType(AVMediaTypeVideo), stored);
    }
    EXPECT_EQ(prompts, 0);
}

// With no prompt registered, the request is denied, the status stays notDetermined, and no store
// file is written.
TEST_F(CaptureAccessTest, WithoutAPromptAccessIsDeniedAndNothingStored) {
    auto answer = request();
    EXPECT_EQ(runMainUntil(answer), false);
    EXPECT_EQ(AVCaptureDevice::authorizationStatusForMediaType(AVMediaTypeVideo),
              AVAuthorizationStatus::notDetermined);
    EXPECT_FALSE(fs::exists(storePath()));
}

TEST_F(CaptureAccessTest, ThePromptsAnswerIsStoredAndAskedOnce) {
    for (const bool allow : {true, false}) {
        SCOPED_TRACE(allow);
        // Each round resets the decision, so the prompt is asked again.
        ASSERT_TRUE(ConsentStore().setStatus(app(), AVMediaTypeVideo,
                                             AVAuthorizationStatus::notDetermined));
        std::mutex mutex;
        std::vector<CaptureAccessAnswer> shown;
        std::vector<CaptureAccessPromptRequest> asked;
        setCaptureAccessPrompt(
            [&](const CaptureAccessPromptRequest& r, CaptureAccessAnswer answer) {
                std::lock_guard lock(mutex);
                asked.push_back(r);
                // The answer callback is kept but not called, so the dialog stays open while the
                // second request arrives.
                shown.push_back(std::move(answer));  // the user answers later
            });
        // Two requests while the dialog is up: one dialog, one answer for both.
        auto first = request();
        auto second = request();
        // Drains the main queue by hand because the thing awaited is the prompt being shown, which
        // is not a future.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(mutex);
                if (!shown.empty()) {
                    break;
                }
            }
            pollfd p{platform::dispatch::mainQueueWakeupFd(), POLLIN, 0};
            ::poll(&p, 1, 20);
            platform::dispatch::drainMainQueue();
        }
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(asked[0].applicationIdentifier, app());
        EXPECT_EQ(asked[0].mediaType, AVMediaTypeVideo);
        // The first answer decides both pending requests; the contrary second call must change
        // nothing.
        shown[0](allow);
        shown[0](!allow);  // a second answer is ignored
        EXPECT_EQ(runMainUntil(first), allow);
        EXPECT_EQ(runMainUntil(second), allow);
        EXPECT_EQ(AVCaptureDevice::authorizationStatusForMediaType(AVMediaTypeVideo),
                  allow ? AVAuthorizationStatus::authorized : AVAuthorizationStatus::denied);
        // Decided now: the next request does not ask.
        auto third = request();
        EXPECT_EQ(runMainUntil(third), allow);
        // The third request was answered from the stored decision, so the prompt still has only
        // one call.
        EXPECT_EQ(asked.size(), 1u);
        // The stored callbacks are dropped before the next round, whose registration replaces this
        // prompt.
        shown.clear();
    }
}

TEST_F(CaptureAccessTest, APromptThatNeverAnswersDeniesWithoutStoring) {
    // The callback is destroyed without ever being called. The request must still resolve to false
    // within the timeout, and nothing must be stored.
    setCaptureAccessPrompt([](const CaptureAccessPromptRequest&, CaptureAccessAnswer answer) {
        CaptureAccessAnswer dropped = std::move(answer);  // closed without a choice
    });
    auto answer = request();
    EXPECT_EQ(runMainUntil(answer), false);
    EXPECT_EQ(AVCaptureDevice::authorizationStatusForMediaType(AVMediaTypeVideo),
              AVAuthorizationStatus::notDetermined);
}

}  // namespace
