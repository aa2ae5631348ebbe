// The supervisor's timing rules (restart back-off and its cap, the reset
// after a stable run, the stop grace before SIGKILL) on the virtual clock,
// with a launcher and a signaller that record instead of forking: the real
// processes are in manager_test.cpp and recovery_test.cpp.
#include "platform/sysext/daemon/extension_supervisor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/virtual_clock.h"
#include "platform/sysext/os_system_extension_error.h"

namespace platform::sysext {
namespace {

using namespace std::chrono_literals;

// The low seven bits are zero, so the status reads as a normal exit, and bits 8 to 15 carry the
// exit code: 11 << 8 = 2816.
constexpr int kCrashed = 11 << 8;  // a wait status: exited with status 11

class SupervisorTest : public ::testing::Test {
protected:
    // Delays start at 1 s, double, and are capped at 4 s. The supervisor is built here and dropped
    // in the destructor, both inside queue_->sync, so the supervisor is only touched on its own
    // queue. The launcher either fails with an error and pid 0, or records the virtual time and
    // hands out a new pid.
    SupervisorTest() {
        ExtensionSupervisor::Options options;
        options.restartDelay = 1s;
        options.restartDelayMax = 4s;
        options.stableRun = 30s;
        options.stopGrace = 5s;
        queue_->sync([&] {
            supervisor_ = std::make_unique<ExtensionSupervisor>(
                queue_, options,
                [this](const std::string&, foundation::Error* error) -> pid_t {
                    if (failLaunch_) {
                        if (error != nullptr) {
                            *error = {OSSystemExtensionErrorDomain,
                                      OSSystemExtensionErrorLaunchFailed, "cannot run it"};
                        }
                        return 0;
                    }
                    launches_.push_back(clock_.nowNanoseconds());
                    // Pids run 1001, 1002, … so lastPid_ is always the newest process, the one
                    // endLast reports.
                    return ++lastPid_;
                },
                [this](pid_t pid, int signal) { signals_.emplace_back(pid, signal); },
                [](const std::string&) { return true; });
        });
    }
    ~SupervisorTest() override {
        queue_->sync([&] { supervisor_.reset(); });
    }

    template <typename Work>
    void onQueue(Work work) {
        queue_->sync(work);
    }
    // Reports the newest process as ended with status.
    void endLast(int status) {
        // exited must answer true, so the supervisor has to know the pid it is told about.
        onQueue([&] { EXPECT_TRUE(supervisor_->exited(lastPid_, status)); });
    }
    // The launcher appends to launches_ during work on the queue, so the count is read there too.
    std::size_t launches() {
        std::size_t n = 0;
        onQueue([&] { n = launches_.size(); });
        return n;
    }
    void advance(std::chrono::milliseconds by) {
        // The virtual clock takes seconds as a double: 999 ms becomes 0.999.
        clock_.advance(std::chrono::duration<double>(by).count());
    }

    dispatch::VirtualClock clock_;
    dispatch::QueueRef queue_ = dispatch::Queue::create("supervisor-test");
    std::unique_ptr<ExtensionSupervisor> supervisor_;
    std::vector<std::uint64_t> launches_;
    std::vector<std::pair<pid_t, int>> signals_;
    pid_t lastPid_ = 1000;
    bool failLaunch_ = false;
};

// The first launch comes from start, so the count begins at 1. Each crash must not be followed by
// a launch 1 ms before its delay ends, and must be followed by one exactly at the delay.
TEST_F(SupervisorTest, RestartsAfterADoublingDelayUpToTheCapAndResetsAfterAStableRun) {
    onQueue([&] {
        foundation::Error error;
        ASSERT_TRUE(supervisor_->start("org.example.cam", &error)) << error.localizedDescription;
    });
    // Crashing at once every time: 1 s, 2 s, 4 s, then the cap, 4 s.
    std::size_t expected = 1;
    for (const auto delay : {1000ms, 2000ms, 4000ms, 4000ms}) {
        endLast(kCrashed);
        // For example, with the 2000 ms delay the count is still 2 at 1999 ms and becomes 3 at
        // 2000 ms.
        advance(delay - 1ms);
        EXPECT_EQ(launches(), expected) << "restarted before " << delay.count() << " ms";
        advance(1ms);
        EXPECT_EQ(launches(), ++expected) << "not restarted after " << delay.count() << " ms";
    }
    onQueue([&] { EXPECT_EQ(supervisor_->status("org.example.cam")->restarts, 4); });

    // A run as long as stableRun: the next restart waits the first delay again.
    advance(30s);
    endLast(kCrashed);
    advance(1s);
    // The sixth launch comes after 1 s, not after the capped 4 s.
    EXPECT_EQ(launches(), expected + 1);
}

// Restarts are scheduled without any start. The attempts at 1 s and at 1 + 2 = 3 s both fail, yet
// the state stays restarting. The next attempt, at 3 + 4 = 7 s, succeeds.
TEST_F(SupervisorTest, AFailedStartIsRetriedWithBackOff) {
    failLaunch_ = true;
    onQueue([&] { supervisor_->scheduleRestart("org.example.cam"); });
    advance(1s);
    advance(2s);
    EXPECT_EQ(launches(), 0u);
    onQueue([&] {
        EXPECT_EQ(supervisor_->status("org.example.cam")->state,
                  ExtensionSupervisor::State::restarting);
        failLaunch_ = false;
    });
    // 4 s is the delay after two failed attempts, 1 s doubled twice.
    advance(4s);
    EXPECT_EQ(launches(), 1u);
}

// Both cases run on the same fixture one after the other, so launches_ and lastPid_ carry over
// from the first case to the second.
TEST_F(SupervisorTest, StopSendsSigtermThenSigkillAfterTheGrace) {
    struct Case {
        const char* name;
        bool endsInTime;
    };
    for (const Case& c : {Case{"ends on SIGTERM", true}, Case{"ignores SIGTERM", false}}) {
        SCOPED_TRACE(c.name);
        bool stopped = false;
        onQueue([&] {
            ASSERT_TRUE(supervisor_->start("org.example.cam"));
            // signals_ is cleared after start, so only the signals that stop sends are counted.
            signals_.clear();
            supervisor_->stop("org.example.cam", [&] { stopped = true; });
        });
        const pid_t pid = lastPid_;
        // At 4.999 s, inside the 5 s grace, only SIGTERM has gone out.
        advance(5s - 1ms);
        onQueue([&] {
            ASSERT_EQ(signals_.size(), 1u);
            EXPECT_EQ(signals_[0], std::make_pair(pid, SIGTERM));
        });
        if (c.endsInTime) {
            // A raw signal number used as a wait status means "killed by that signal".
            endLast(SIGTERM);
        }
        advance(1ms);
        onQueue([&] {
            if (c.endsInTime) {
                EXPECT_EQ(signals_.size(), 1u);
                EXPECT_TRUE(stopped);
            } else {
                ASSERT_EQ(signals_.size(), 2u);
                EXPECT_EQ(signals_[1], std::make_pair(pid, SIGKILL));
                // stop's callback waits until the process is reported gone, not merely until
                // SIGKILL is sent.
                EXPECT_FALSE(stopped);
            }
        });
        if (!c.endsInTime) {
            endLast(SIGKILL);
            onQueue([&] { EXPECT_TRUE(stopped); });
        }
        // Stopped on request: not restarted.
        advance(60s);
        // The count is cumulative: 1 after the first case, 2 after the second. 60 s with no new
        // launch shows that a requested stop is never restarted.
        EXPECT_EQ(launches(), c.endsInTime ? 1u : 2u);
    }
}

}  // namespace
}  // namespace platform::sysext
