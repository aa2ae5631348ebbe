/*
 * Tests the process-wide main queue: work submitted from any thread waits until some thread drains
 * it, either by hand with drainMainQueue when mainQueueWakeupFd turns readable or by calling
 * runMain. The wake-up fd stays readable exactly while work is waiting, so a host loop can poll
 * it. Timers aimed at the main queue reach it through the same fd. All tests in the process share
 * this one queue, so each leaves it drained or stopped.
 */
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/timer_source.h"
#include "tests/dispatch/event_counter.h"

namespace platform::dispatch {
namespace {

using namespace std::chrono_literals;

// A timeout of 0 asks poll to report the current state without waiting; the result is true only
// when poll reports this fd with POLLIN set.
bool readable(int fd, int timeoutMs = 0) {
    pollfd pfd{fd, POLLIN, 0};
    return poll(&pfd, 1, timeoutMs) == 1 && (pfd.revents & POLLIN) != 0;
}

// The host application's way: watch the wake-up fd, drain when it fires.
TEST(MainQueue, WakeupFdSignalsWaitingWorkAndDrainRunsIt) {
    const int fd = mainQueueWakeupFd();
    ASSERT_GE(fd, 0);
    // Runs anything left from earlier tests, so the fd starts out not readable.
    drainMainQueue();
    EXPECT_FALSE(readable(fd));

    std::vector<std::string> ran;
    std::thread::id ranOn;
    // The submitting thread is joined before the checks, so the fd turning readable comes from the
    // submission alone, with nothing drained yet.
    std::thread([&] {
        mainQueue()->async([&] {
            ran.push_back("first");
            ranOn = std::this_thread::get_id();
            // Submitted while draining: left for the next round, so work that
            // keeps resubmitting itself cannot hold the event loop.
            mainQueue()->async([&] { ran.push_back("second"); });
        });
    }).join();
    EXPECT_TRUE(readable(fd));

    // The first drain runs only "first"; "second" was queued during that drain, so the fd must
    // still be readable afterwards.
    drainMainQueue();
    EXPECT_EQ(ran, std::vector<std::string>{"first"});
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_TRUE(readable(fd));

    drainMainQueue();
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
    EXPECT_FALSE(readable(fd));
}

TEST(MainQueue, SyncFromTheMainThreadRunsAtOnce) {
    bool ran = false;
    mainQueue()->sync([&] { ran = mainQueue()->isCurrent(); });
    EXPECT_TRUE(ran);
}

TEST(MainQueue, TimerFiresThroughTheWakeupFd) {
    orvik::test::EventCounter fired;
    TimerSourceRef timer = TimerSource::create(mainQueue());
    std::thread::id firedOn;
    timer->setEventHandler([&] {
        firedOn = std::this_thread::get_id();
        fired.add();
    });
    // First fire after 0.002 s, then every 0.002 s; the loop below drains whenever the fd turns
    // readable within 100 ms, for up to 10 s, until three fires are counted.
    timer->schedule(DispatchTime::after(0.002), 0.002, 0);
    timer->resume();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (fired.count() < 3 && std::chrono::steady_clock::now() < deadline) {
        if (readable(mainQueueWakeupFd(), 100)) {
            drainMainQueue();
        }
    }
    EXPECT_GE(fired.count(), 3);
    EXPECT_EQ(firedOn, std::this_thread::get_id());
    // Cancelling and then draining leaves no timer work waiting for the tests that follow.
    timer->cancel();
    drainMainQueue();
}

TEST(MainQueue, RunMainServesOtherThreadsUntilStopped) {
    std::promise<std::thread::id> started;
    mainQueue()->async([&] { started.set_value(std::this_thread::get_id()); });
    // The item queued before runMain starts must run on the runner thread, which shows that
    // runMain serves work that was already waiting.
    std::thread runner(runMain);
    auto startedOn = started.get_future();
    ASSERT_EQ(startedOn.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(startedOn.get(), runner.get_id());

    // While another thread runs it, this thread is not the main thread.
    EXPECT_FALSE(mainQueue()->isCurrent());
    std::thread::id syncOn;
    mainQueue()->sync([&] { syncOn = std::this_thread::get_id(); });
    EXPECT_EQ(syncOn, runner.get_id());

    // stopMain is submitted as work, so the stop happens on the runner. Once the runner is joined,
    // this thread counts as the main thread again.
    mainQueue()->async(stopMain);
    runner.join();
    EXPECT_TRUE(mainQueue()->isCurrent());
}

TEST(MainQueue, StopBeforeRunIsKept) {
    // The stop request made before runMain is remembered, so runMain returns at once and join does
    // not hang.
    stopMain();
    std::thread runner(runMain);
    runner.join();  // returns without anyone stopping it again
    SUCCEED();
}

}  // namespace
}  // namespace platform::dispatch
