// The manager's idle exit rule on the virtual clock: the count runs only
// through an unbroken idle stretch, and reporting idle again (after every
// round of the manager's loop) does not put it off. The real process is in
// manager_test.cpp.
#include "platform/sysext/daemon/idle_watch.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/virtual_clock.h"

namespace platform::sysext {
namespace {

using namespace std::chrono_literals;
using State = IdleWatch::State;

class IdleWatchTest : public ::testing::Test {
protected:
    void make(std::chrono::milliseconds delay) {
        queue_->sync(
            [&] { watch_ = std::make_unique<IdleWatch>(queue_, delay, [this] { ++timesUp_; }); });
    }
    ~IdleWatchTest() override {
        queue_->sync([&] { watch_.reset(); });
    }
    void report(State state) {
        queue_->sync([&] { watch_->report(state); });
    }
    int timesUp() {
        int n = 0;
        queue_->sync([&] { n = timesUp_; });
        return n;
    }
    void advance(std::chrono::milliseconds by) {
        clock_.advance(std::chrono::duration<double>(by).count());
    }

    dispatch::VirtualClock clock_;
    dispatch::QueueRef queue_ = dispatch::Queue::create("idle-watch-test");
    std::unique_ptr<IdleWatch> watch_;
    int timesUp_ = 0;
};

TEST_F(IdleWatchTest, EndsAfterAnUnbrokenIdleStretchOnly) {
    make(60s);
    report(State::idle);
    // Idle reports while it counts (one per round of the loop) change nothing.
    for (int i = 0; i < 59; ++i) {
        advance(1s);
        report(State::idle);
    }
    advance(1s - 1ms);
    EXPECT_EQ(timesUp(), 0);
    advance(1ms);
    EXPECT_EQ(timesUp(), 1);
    advance(120s);
    report(State::idle);
    advance(120s);
    EXPECT_EQ(timesUp(), 1) << "counted again without a busy stretch in between";

    // Busy (a client came), then idle again: the full delay from that moment.
    report(State::busy);
    advance(10s);
    report(State::idle);
    advance(50s);
    report(State::busy);
    advance(30s);
    report(State::idle);
    advance(60s - 1ms);
    EXPECT_EQ(timesUp(), 1) << "a busy stretch did not restart the count";
    advance(1ms);
    EXPECT_EQ(timesUp(), 2);
}

TEST_F(IdleWatchTest, ZeroDelayNeverEnds) {
    make(0ms);
    report(State::idle);
    advance(24h);
    report(State::busy);
    report(State::idle);
    advance(24h);
    EXPECT_EQ(timesUp(), 0);
}

}  // namespace
}  // namespace platform::sysext
