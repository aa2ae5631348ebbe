// Wakeup: frames taken where they arrive wake the recording thread only when
// the taker asks, and never run once taking stopped.
#include "tools/capture/wakeup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using orvik::capture::Wakeup;
using namespace std::chrono_literals;

// Long enough for any machine: a wait that lasts this long was not woken.
constexpr auto kDeadline = 20s;

// True when waitUntil returned well before its deadline: something woke it.
bool wokenBeforeDeadline(Wakeup& wakeup) {
    const auto deadline = Wakeup::Clock::now() + kDeadline;
    wakeup.waitUntil(deadline);
    return Wakeup::Clock::now() < deadline;
}

TEST(WakeupTest, FramesTakenOnArrivalWakeTheWaiterOnlyWhenTheTakerAsks) {
    Wakeup wakeup;
    std::atomic<int> taken{0};
    std::atomic<bool> wakeWaiter{false};
    std::atomic<std::thread::id> takingThread;
    wakeup.takeFramesOnArrival([&] {
        takingThread = std::this_thread::get_id();
        taken += 1;
        return wakeWaiter.load();
    });

    // The frames a taker keeps to itself: taken on the notifying thread.
    std::thread([&] {
        wakeup.notify();
        wakeup.notify();
    }).join();
    EXPECT_EQ(taken.load(), 2);
    EXPECT_NE(takingThread.load(), std::this_thread::get_id());

    // The taker asks for the waiter: the recording is over.
    wakeWaiter = true;
    std::thread notifier([&] { wakeup.notify(); });
    EXPECT_TRUE(wokenBeforeDeadline(wakeup));
    notifier.join();
    EXPECT_EQ(taken.load(), 3);

    // Once taking stopped, a notify wakes the waiter and takes nothing.
    wakeup.stopTakingFrames();
    std::thread late([&] { wakeup.notify(); });
    EXPECT_TRUE(wokenBeforeDeadline(wakeup));
    late.join();
    EXPECT_EQ(taken.load(), 3);
}

TEST(WakeupTest, StopTakingFramesWaitsForATakeThatRuns) {
    // The recorder that took the frames is gone once stopTakingFrames
    // returns: a take still running then would use it.
    Wakeup wakeup;
    std::atomic<bool> inTake{false};
    std::atomic<bool> stopCalled{false};
    std::atomic<bool> stopReturned{false};
    std::atomic<bool> returnedDuringTake{false};
    wakeup.takeFramesOnArrival([&] {
        inTake = true;
        while (!stopCalled) {
            std::this_thread::yield();
        }
        // Time enough for a stop that does not wait to return; one that
        // waits cannot, however long this takes.
        for (int i = 0; i < 10'000 && !stopReturned; ++i) {
            std::this_thread::yield();
        }
        returnedDuringTake = stopReturned.load();
        return false;
    });
    std::thread notifier([&] { wakeup.notify(); });
    std::thread stopper([&] {
        while (!inTake) {
            std::this_thread::yield();
        }
        stopCalled = true;
        wakeup.stopTakingFrames();
        stopReturned = true;
    });
    stopper.join();
    notifier.join();
    EXPECT_FALSE(returnedDuringTake.load());
}

}  // namespace
