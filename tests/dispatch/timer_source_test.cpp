// Timer sources on the real clock. Timing rules are checked under a
// VirtualClock (virtual_clock_test.cpp); here only what needs real timerfds:
// every bound is one the kernel guarantees (a timer never fires early) or one
// that a wrong implementation misses by an order of magnitude.
#include "platform/dispatch/timer_source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/media/host_clock.h"
#include "tests/dispatch/event_counter.h"

namespace platform::dispatch {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kMillisecond = 1'000'000;

std::int64_t nowNs() {
    return static_cast<std::int64_t>(media::monotonicNanoseconds());
}

TEST(TimerSource, RepeatsAtItsIntervalAndNeverEarly) {
    QueueRef queue = Queue::create("interval");
    orvik::test::EventCounter ticks;
    std::mutex mutex;
    std::vector<std::int64_t> times;
    TimerSourceRef timer = TimerSource::create(queue, kTimerStrict);
    timer->setEventHandler([&] {
        {
            std::lock_guard lock(mutex);
            times.push_back(nowNs());
        }
        ticks.add();
    });
    const std::int64_t start = nowNs() + 5 * kMillisecond;
    timer->schedule(DispatchTime{static_cast<std::uint64_t>(start)}, 0.020, 0);
    timer->resume();
    ASSERT_TRUE(ticks.waitFor(10));
    timer->cancel();

    std::lock_guard lock(mutex);
    ASSERT_GE(times.size(), 10u);
    // Call k serves grid point k or a later one (late calls collapse).
    for (size_t k = 0; k < times.size(); ++k) {
        EXPECT_GE(times[k], start + static_cast<std::int64_t>(k) * 20 * kMillisecond) << k;
    }
}

TEST(TimerSource, StalledQueueGetsOneCatchUpCallThenStaysOnTheGrid) {
    constexpr std::int64_t kInterval = 10 * kMillisecond;
    QueueRef queue = Queue::create("stall");
    orvik::test::EventCounter ticks;
    std::vector<std::int64_t> times;  // on the queue only
    TimerSourceRef timer = TimerSource::create(queue, kTimerStrict);
    timer->setEventHandler([&] {
        times.push_back(nowNs());
        ticks.add();
    });
    const std::int64_t start = nowNs();
    timer->schedule(DispatchTime{static_cast<std::uint64_t>(start)}, 0.010, 0);
    timer->resume();
    ASSERT_TRUE(ticks.waitFor(3));

    size_t callsBeforeStall = 0;
    size_t callsAfterStall = 0;
    size_t callsAtMarker = 0;
    std::int64_t stallEnd = 0;
    queue->async([&] {
        callsBeforeStall = times.size();
        std::this_thread::sleep_for(200ms);  // ~20 expirations missed
        callsAfterStall = times.size();
        stallEnd = nowNs();
        // Queued behind the timer, whose timerfd is long expired: whatever
        // runs before the marker is the catch-up.
        queue->async([&] { callsAtMarker = times.size(); });
    });
    queue->sync([] {});
    const int seenAfterMarker = ticks.count();
    ASSERT_TRUE(ticks.waitFor(seenAfterMarker + 3));
    timer->cancel();
    queue->sync([] {});

    EXPECT_EQ(callsAfterStall, callsBeforeStall);
    EXPECT_EQ(callsAtMarker - callsAfterStall, 1u)
        << "missed expirations must run the handler once";
    // The next call waits for the grid point after the stall, not sooner.
    ASSERT_GT(times.size(), callsAtMarker);
    const std::int64_t nextGridPoint = start + ((stallEnd - start) / kInterval + 1) * kInterval;
    EXPECT_GE(times[callsAtMarker], nextGridPoint);
}

// Timer A cancels timer B; both expire together, so B's expiry is often already
// returned by the same epoll round. B must not run once A's cancel() returned.
TEST(TimerSource, CancelOnTheQueueIsFinalEvenForAnExpiryInFlight) {
    QueueRef queue = Queue::create("cancel-race");
    int violations = 0;  // on the queue only
    for (int round = 0; round < 50; ++round) {
        TimerSourceRef a = TimerSource::create(queue, kTimerStrict);
        TimerSourceRef b = TimerSource::create(queue, kTimerStrict);
        bool bCancelled = false;
        std::promise<void> aFired;
        a->setEventHandler([&, fired = false]() mutable {
            b->cancel();
            bCancelled = true;
            if (!fired) {
                fired = true;
                aFired.set_value();
            }
        });
        b->setEventHandler([&] {
            if (bCancelled) {
                ++violations;
            }
        });
        const DispatchTime start = DispatchTime::after(0.001);
        a->schedule(start, 0.001, 0);
        b->schedule(start, 0.001, 0);
        a->resume();
        b->resume();
        ASSERT_EQ(aFired.get_future().wait_for(10s), std::future_status::ready);
        a->cancel();
        queue->sync([] {});
        EXPECT_TRUE(b->isCancelled());
    }
    queue->sync([] {});
    EXPECT_EQ(violations, 0);
}

struct Probe {
    explicit Probe(QueueRef q, std::promise<bool>* d) : queue(std::move(q)), destroyed(d) {}
    ~Probe() { destroyed->set_value(queue->isCurrent()); }
    QueueRef queue;
    std::promise<bool>* destroyed;
};

TEST(TimerSource, CancelOrLastReleaseFreesTheHandlerOnItsQueue) {
    enum class Ending { cancel, dropHandle };
    for (Ending ending : {Ending::cancel, Ending::dropHandle}) {
        SCOPED_TRACE(ending == Ending::cancel ? "cancel" : "drop");
        QueueRef queue = Queue::create("release");
        std::promise<bool> destroyed;
        auto destroyedOnQueue = destroyed.get_future();
        TimerSourceRef timer = TimerSource::create(queue);
        auto probe = std::make_shared<Probe>(queue, &destroyed);
        timer->setEventHandler([probe] {});
        probe.reset();
        timer->schedule(DispatchTime::after(3600), 1, 0);
        timer->resume();
        if (ending == Ending::cancel) {
            timer->cancel();
            EXPECT_TRUE(timer->isCancelled());
        } else {
            timer.reset();
        }
        ASSERT_EQ(destroyedOnQueue.wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(destroyedOnQueue.get());
    }
}

// A handler that owns its timer, whose queue only the timer holds: cancelling
// from the handler drops the last reference to the queue on the queue's own
// thread.
TEST(TimerSource, HandlerOwningItsTimerAndQueueCanLetGoOfBoth) {
    std::promise<void> done;
    {
        TimerSourceRef timer = TimerSource::create(Queue::create("self-owned-timer"));
        auto self = std::make_shared<TimerSourceRef>(timer);
        timer->setEventHandler([self, &done, count = 0]() mutable {
            if (++count == 3) {
                (*self)->cancel();  // releases this very handler, after it returns
                self.reset();
                done.set_value();
            }
        });
        timer->schedule(DispatchTime::now(), 0.001, 0);
        timer->resume();
    }
    EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}

TEST(TimerSource, TimersAndWorkOnOneQueueNeverOverlap) {
    QueueRef queue = Queue::create("overlap");
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    auto body = [&] {
        if (inside.fetch_add(1) != 0) {
            overlaps.fetch_add(1);
        }
        volatile int spin = 0;
        for (int i = 0; i < 2000; ++i) {
            spin = spin + i;
        }
        inside.fetch_sub(1);
    };
    orvik::test::EventCounter firstTicks;
    orvik::test::EventCounter secondTicks;
    TimerSourceRef first = TimerSource::create(queue, kTimerStrict);
    TimerSourceRef second = TimerSource::create(queue);
    first->setEventHandler([&] {
        body();
        firstTicks.add();
    });
    second->setEventHandler([&] {
        body();
        secondTicks.add();
    });
    first->schedule(DispatchTime::now(), 0.001, 0);
    second->schedule(DispatchTime::after(0.0005), 0.001, 0.0001);
    first->resume();
    second->resume();

    std::vector<std::thread> submitters;
    for (int s = 0; s < 4; ++s) {
        submitters.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                queue->async(body);
            }
        });
    }
    for (auto& thread : submitters) {
        thread.join();
    }
    EXPECT_TRUE(firstTicks.waitFor(30));
    EXPECT_TRUE(secondTicks.waitFor(30));
    first->cancel();
    second->cancel();
    queue->sync([] {});
    EXPECT_EQ(overlaps.load(), 0);
}

TEST(DispatchTime, AfterOffsetsNowExactly) {
    const std::uint64_t before = DispatchTime::now().hostNanoseconds;
    const std::uint64_t later = DispatchTime::after(0.25).hostNanoseconds;
    const std::uint64_t after = DispatchTime::now().hostNanoseconds;
    EXPECT_GE(later, before + 250'000'000);
    EXPECT_LE(later, after + 250'000'000);
    EXPECT_EQ(DispatchTime::after(-1e9).hostNanoseconds, 0u);
}

}  // namespace
}  // namespace platform::dispatch
