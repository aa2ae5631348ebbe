/*
 * Replaces the host clock with a virtual one for as long as a VirtualClock lives, and checks that
 * DispatchTime, the host clock, timer sources and event-loop timeouts then move only when the test
 * calls advance(), advanceNanoseconds() or settle(). Each test makes a clock, starts timers
 * through startTimer (create, set handler, schedule, resume), advances, and compares what a
 * Recorder logged, handler name and virtual time, with an exact expected list. Reading the
 * Recorder right after advance() returns depends on advance() running every due handler and the
 * work they submit before it returns. Destroying the clock puts the real clock back.
 */
#include "platform/dispatch/virtual_clock.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/dispatch/event_loop.h"
#include "platform/dispatch/timer_source.h"
#include "platform/media/host_clock.h"
#include "tests/dispatch/event_counter.h"

namespace platform::dispatch {
namespace {

// Expected times are built in host nanoseconds, the unit DispatchTime and the clock use.
constexpr std::uint64_t kSecond = 1'000'000'000;

// Handler calls as (who, virtual time); safe from every queue.
class Recorder {
public:
    // The closure captures this, so the Recorder must outlive every timer or loop that can still
    // call the handler.
    std::function<void()> handler(std::string name) {
        return [this, name = std::move(name)] {
            std::lock_guard lock(mutex_);
            // Under a VirtualClock this reads virtual time, so each entry is the clock's time when
            // the handler ran, not real time.
            calls_.emplace_back(name, DispatchTime::now().hostNanoseconds);
        };
    }
    // Returns a copy made under the lock, so callers compare without holding the mutex while
    // handlers on other queues keep recording.
    std::vector<std::pair<std::string, std::uint64_t>> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<std::uint64_t> times() const {
        std::vector<std::uint64_t> result;
        for (const auto& call : calls()) {
            result.push_back(call.second);
        }
        return result;
    }
    size_t count() const { return calls().size(); }

private:
    // Mutable so the const readers can lock it.
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::uint64_t>> calls_;
};

// Leeway is always 0 and resume() comes last, after the handler and schedule are set; kTimerStrict
// is the default flag.
TimerSourceRef startTimer(QueueRef queue, std::function<void()> handler, DispatchTime start,
                          double interval, std::uint32_t flags = kTimerStrict) {
    TimerSourceRef timer = TimerSource::create(std::move(queue), flags);
    timer->setEventHandler(std::move(handler));
    timer->schedule(start, interval, 0);
    timer->resume();
    return timer;
}

TEST(VirtualClock, DrivesTheHostClock) {
    EXPECT_EQ(media::hostTimeSource(), nullptr);
    {
        VirtualClock clock(5 * kSecond);
        EXPECT_NE(media::hostTimeSource(), nullptr);
        EXPECT_EQ(DispatchTime::now().hostNanoseconds, 5 * kSecond);
        // 5,000,000,000 + 250,000,000 = 5,250,000,000 ns must show through the host clock's
        // CMTime, nowNanoseconds() and after().
        clock.advance(0.25);
        const media::CMTime now = media::CMClockGetTime(media::CMClockGetHostTimeClock());
        EXPECT_EQ(now.value, static_cast<std::int64_t>(5 * kSecond + kSecond / 4));
        EXPECT_EQ(clock.nowNanoseconds(), 5 * kSecond + kSecond / 4);
        EXPECT_EQ(DispatchTime::after(0.5).hostNanoseconds, 5 * kSecond + 3 * kSecond / 4);
    }
    EXPECT_EQ(media::hostTimeSource(), nullptr);
}

TEST(VirtualClock, FiresExactlyOnAThirtiethOfASecondGrid) {
    VirtualClock clock;
    QueueRef queue = Queue::create("grid");
    Recorder recorder;
    const std::uint64_t start = clock.nowNanoseconds();
    // 1/30 s is not a whole number of nanoseconds (33,333,333.3…), so the grid tests rounding.
    TimerSourceRef timer = startTimer(queue, recorder.handler("t"), DispatchTime::now(), 1.0 / 30);

    clock.advance(1.0);
    clock.advance(0.5);

    std::vector<std::uint64_t> expected;
    // Two advances totalling 1.5 s cover 45 intervals plus the call at start, 46 calls. Each point
    // is rounded from the start: k=2 is 66,666,667, whereas adding a rounded 33,333,333 step twice
    // would give 66,666,666. The split at 1.0 s must neither drop nor repeat k=30.
    for (int k = 0; k <= 45; ++k) {
        expected.push_back(start + static_cast<std::uint64_t>(std::llround(k * 1e9 / 30)));
    }
    EXPECT_EQ(recorder.times(), expected);
    EXPECT_EQ(clock.nowNanoseconds(), start + 3 * kSecond / 2);
}

// A delay from now, an interval (0 for one-shot), how far to advance in nanoseconds, and how many
// calls that must give.
struct BoundaryCase {
    double delay;
    double interval;
    std::uint64_t advanceNanoseconds;
    size_t calls;
};

TEST(VirtualClock, ADeadlineFiresWhenTimeReachesItNotBefore) {
    // 499,999,999 ns is one nanosecond short of the 0.5 s deadline and gives none; exactly
    // 500,000,000 gives one. With a 0.5 s interval the deadlines are 0.5, 1.0 and 1.5 s, so one
    // nanosecond short of 1.5 s gives two.
    const std::vector<BoundaryCase> cases = {
        {0.5, 0, 400'000'000, 0},
        {0.5, 0, 499'999'999, 0},
        {0.5, 0, 500'000'000, 1},
        {0.5, 0, 5 * kSecond, 1},  // one-shot
        {0.5, 0.5, 1'499'999'999, 2},
        {0.5, 0.5, 1'500'000'000, 3},
        {0, 0.1, 0, 1},  // due now: fires at advance(0)
    };
    QueueRef queue = Queue::create("boundary");
    for (const BoundaryCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "delay " << c.delay << " interval " << c.interval
                                        << " advance " << c.advanceNanoseconds << " ns");
        // A fresh clock per case, and DispatchTime::after(c.delay) is taken from it; the timer is
        // destroyed at the end of each iteration.
        VirtualClock clock;
        Recorder recorder;
        TimerSourceRef timer =
            startTimer(queue, recorder.handler("t"), DispatchTime::after(c.delay), c.interval);
        clock.advanceNanoseconds(c.advanceNanoseconds);
        EXPECT_EQ(recorder.count(), c.calls);
    }
}

// An event loop's timeouts run on the clock too: at their deadline and not
// before, in deadline order with the timer sources (a timer source first on
// a tie), and a cancelled one not at all.
TEST(VirtualClock, FiresEventLoopTimeoutsInDeadlineOrder) {
    VirtualClock clock;
    const std::shared_ptr<EventLoop> loop = EventLoop::create(TimerSlack::ignored);
    ASSERT_NE(loop, nullptr);
    // The loop runs on its own thread, yet its timeouts must still fire at virtual deadlines.
    std::thread driver([&loop] { loop->run(); });
    QueueRef queue = Queue::create("beside-the-loop");
    Recorder recorder;
    const std::uint64_t start = clock.nowNanoseconds();

    loop->runAfter(std::chrono::milliseconds(500), recorder.handler("late"));
    loop->runAfter(std::chrono::milliseconds(200), recorder.handler("early"));
    const EventLoop::TimeoutId cancelled =
        loop->runAfter(std::chrono::milliseconds(300), recorder.handler("cancelled"));
    TimerSourceRef timer = TimerSource::create(queue, kTimerStrict);
    timer->setEventHandler(recorder.handler("timer"));
    timer->scheduleOnce(DispatchTime::after(0.5), 0);
    timer->resume();
    // Cancelled before any advance, so "cancelled" must never appear.
    EXPECT_TRUE(loop->cancelTimeout(cancelled));

    // 0.499 s reaches only "early" at 200 ms; the timer and "late" at 500 ms are still ahead.
    clock.advance(0.499);
    EXPECT_EQ(recorder.count(), 1u);
    clock.advance(1.0);
    // "late" was registered before the timer but comes after it at the shared 500 ms deadline.
    const std::vector<std::pair<std::string, std::uint64_t>> expected = {
        {"early", start + kSecond / 5},
        {"timer", start + kSecond / 2},
        {"late", start + kSecond / 2}};
    EXPECT_EQ(recorder.calls(), expected);

    // The driver thread must stop before the loop and the Recorder go out of scope.
    loop->requestStop();
    driver.join();
}

TEST(VirtualClock, NothingFiresOutsideAdvanceAndSettle) {
    VirtualClock clock;
    QueueRef queue = Queue::create("due-now");
    Recorder recorder;
    TimerSourceRef timer = startTimer(queue, recorder.handler("t"), DispatchTime::now(), 0.1);
    // Draining the queue shows that a timer already due does not run without advance() or
    // settle().
    queue->sync([] {});
    EXPECT_EQ(recorder.count(), 0u);
    // settle() runs what is due now without moving the clock: one call at the current time; the
    // second settle() adds none, as the next deadline is 0.1 s away.
    clock.settle();
    EXPECT_EQ(recorder.times(), std::vector<std::uint64_t>{clock.nowNanoseconds()});
    clock.settle();
    EXPECT_EQ(recorder.count(), 1u);
}

TEST(VirtualClock, OrdersHandlersOfSeveralQueuesByDeadlineThenAge) {
    VirtualClock clock;
    QueueRef first = Queue::create("first");
    QueueRef second = Queue::create("second");
    Recorder recorder;
    const std::uint64_t start = clock.nowNanoseconds();
    TimerSourceRef a = startTimer(first, recorder.handler("a"), DispatchTime::now(), 0.10);
    TimerSourceRef b = startTimer(second, recorder.handler("b"), DispatchTime::now(), 0.15);

    // a fires at 0, 100 … 600 ms (7 calls), b at 0, 150, 300, 450, 600 ms (5 calls). At the ties
    // 0, 300 and 600 ms, a runs first because it was made first, though the two are on different
    // queues.
    clock.advance(0.6);

    const std::uint64_t ms = 1'000'000;
    const std::vector<std::pair<std::string, std::uint64_t>> expected = {
        {"a", start},
        {"b", start},
        {"a", start + 100 * ms},
        {"b", start + 150 * ms},
        {"a", start + 200 * ms},
        {"a", start + 300 * ms},
        {"b", start + 300 * ms},
        {"a", start + 400 * ms},
        {"b", start + 450 * ms},
        {"a", start + 500 * ms},
        {"a", start + 600 * ms},
        {"b", start + 600 * ms},
    };
    EXPECT_EQ(recorder.calls(), expected);
}

TEST(VirtualClock, TakesOverTimersMadeBeforeIt) {
    QueueRef queue = Queue::create("before");
    Recorder recorder;
    // Five real seconds ahead: it cannot fire on the real clock during the test.
    TimerSourceRef timer = startTimer(queue, recorder.handler("t"), DispatchTime::after(5.0), 0);
    // The clock is created after the timer, which was scheduled on the real clock, so the timer's
    // remaining delay must carry over.
    VirtualClock clock;
    const std::uint64_t start = clock.nowNanoseconds();
    clock.advance(4.9);
    EXPECT_EQ(recorder.count(), 0u);
    clock.advance(0.1);
    ASSERT_EQ(recorder.count(), 1u);
    // Accepts a call anywhere within the last 0.1 s step rather than exactly at 5 s.
    EXPECT_GT(recorder.times()[0], start + 4 * kSecond + 9 * kSecond / 10);
    EXPECT_LE(recorder.times()[0], start + 5 * kSecond);
}

TEST(VirtualClock, ClocksOneAfterAnotherThenTheRealClockAgain) {
    QueueRef queue = Queue::create("sequential");
    Recorder recorder;
    TimerSourceRef timer;
    {
        VirtualClock clock(100 * kSecond);
        timer = startTimer(queue, recorder.handler("t"), DispatchTime::now(), 10.0);
        clock.advance(10.0);
        // Interval 10 s from 100 s, advanced 10 s: calls at 100 s and 110 s.
        EXPECT_EQ(recorder.times(), (std::vector<std::uint64_t>{100 * kSecond, 110 * kSecond}));
    }
    {
        // The timer is 10 s from its next call, on the new clock as on the
        // old: the real seconds in between do not count.
        VirtualClock clock(500 * kSecond);
        Recorder fresh;
        TimerSourceRef other = startTimer(queue, fresh.handler("u"), DispatchTime::now(), 1.0);
        // Fresh fires at 500 … 509 s, 10 calls, while the old timer, 10 s from its next call,
        // stays at 2.
        clock.advance(9.9);
        EXPECT_EQ(recorder.count(), 2u);
        EXPECT_EQ(fresh.times().front(), 500 * kSecond);
        EXPECT_EQ(fresh.count(), 10u);
        clock.advance(0.1);
        ASSERT_EQ(recorder.count(), 3u);
        EXPECT_GT(recorder.times()[2], 509 * kSecond);
        EXPECT_LE(recorder.times()[2], 510 * kSecond);
    }
    // Cancelled after both clocks are gone, on the real clock.
    timer->cancel();

    // Back on the real clock: timers fire by themselves again.
    orvik::test::EventCounter ticks;
    TimerSourceRef real = startTimer(
        queue, [&ticks] { ticks.add(); }, DispatchTime::now(), 0.001);
    // No advance() is called here: the real clock must drive the 1 ms timer by itself.
    EXPECT_TRUE(ticks.waitFor(3));
    // Read before monotonicNanoseconds(), so it cannot exceed it and must be within a second of
    // it.
    const std::uint64_t hostNow = DispatchTime::now().hostNanoseconds;
    EXPECT_LE(hostNow, media::monotonicNanoseconds());
    EXPECT_GT(hostNow + kSecond, media::monotonicNanoseconds());
}

TEST(VirtualClock, AdvanceWaitsForTheWorkAHandlerSubmits) {
    VirtualClock clock;
    QueueRef queue = Queue::create("chain");
    QueueRef other = Queue::create("other");
    int depth = 0;     // on `queue` only
    int otherRan = 0;  // on `other` only
    Recorder ignored;
    // `other` has a timer too, so the clock also waits for it.
    TimerSourceRef otherTimer =
        startTimer(other, ignored.handler("o"), DispatchTime::after(3600), 0);
    TimerSourceRef timer = startTimer(
        queue,
        [&] {
            // Three hops after the handler, the last onto another queue; advance(0.1) must not
            // return before all of them ran.
            queue->async([&] {
                queue->async([&] {
                    ++depth;
                    other->async([&] { ++otherRan; });
                });
            });
        },
        DispatchTime::after(0.1), 0);
    clock.advance(0.1);
    int seenDepth = -1;
    int seenOther = -1;
    // Read through the queues, but after advance() they must be final.
    queue->sync([&] { seenDepth = depth; });
    other->sync([&] { seenOther = otherRan; });
    EXPECT_EQ(seenDepth, 1);
    EXPECT_EQ(seenOther, 1);
}

TEST(VirtualClock, AHandlerMayStartAnotherTimerDueAtOnce) {
    VirtualClock clock;
    QueueRef queue = Queue::create("spawn");
    Recorder recorder;
    TimerSourceRef spawned;  // on `queue` only
    TimerSourceRef timer = startTimer(
        queue,
        [&] {
            recorder.handler("parent")();
            // A timer due at once, started inside a handler, must run in the same advance at the
            // parent's time.
            spawned = startTimer(queue, recorder.handler("child"), DispatchTime::now(), 0);
        },
        DispatchTime::after(0.2), 0);
    clock.advance(1.0);
    // The parent fired at start + 0.2 s, which is the end time minus 0.8 s.
    const std::uint64_t at = clock.nowNanoseconds() - 8 * kSecond / 10;
    EXPECT_EQ(recorder.calls(),
              (std::vector<std::pair<std::string, std::uint64_t>>{{"parent", at}, {"child", at}}));
    // Reset on the queue, where `spawned` is written.
    queue->sync([&] { spawned.reset(); });
}

TEST(VirtualClock, AStartInThePastFiresOnceThenFollowsItsGrid) {
    VirtualClock clock(10 * kSecond);
    QueueRef queue = Queue::create("past");
    Recorder recorder;
    // Grid points 9.005 + k·0.1 s: settle() at 10 s gives one catch-up call, then advance(0.2)
    // reaches 10.005 and 10.105 s; 10.205 s is past the 10.2 s end.
    TimerSourceRef timer =
        startTimer(queue, recorder.handler("t"), DispatchTime{9 * kSecond + 5'000'000}, 0.1);
    clock.settle();
    clock.advance(0.2);
    EXPECT_EQ(recorder.times(), (std::vector<std::uint64_t>{10 * kSecond, 10 * kSecond + 5'000'000,
                                                            10 * kSecond + 105'000'000}));
}

TEST(VirtualClock, CancelIsFinal) {
    // Calls fall at 0, 0.1 and 0.2 s; each way of cancelling stops the timer after the third, and
    // the following 1.0 s, ten more grid points, must add none.
    enum class From { testThread, ownHandler, otherWorkOnTheQueue, anotherTimersHandler };
    for (From from : {From::testThread, From::ownHandler, From::otherWorkOnTheQueue,
                      From::anotherTimersHandler}) {
        SCOPED_TRACE(static_cast<int>(from));
        VirtualClock clock;
        QueueRef queue = Queue::create("cancel");
        Recorder recorder;
        TimerSourceRef timer = TimerSource::create(queue, kTimerStrict);
        TimerSourceRef canceller;
        int calls = 0;  // on the queue only
        timer->setEventHandler([&] {
            recorder.handler("t")();
            if (++calls == 3 && from == From::ownHandler) {
                timer->cancel();
            }
        });
        timer->schedule(DispatchTime::now(), 0.1, 0);
        timer->resume();
        if (from == From::anotherTimersHandler) {
            // Same deadline, made later: runs right after the third call.
            canceller = startTimer(
                queue, [&] { timer->cancel(); }, DispatchTime::after(0.2), 0);
        }
        clock.advance(0.2);
        if (from == From::testThread) {
            timer->cancel();
        } else if (from == From::otherWorkOnTheQueue) {
            queue->sync([&] { timer->cancel(); });
        }
        clock.advance(1.0);
        EXPECT_EQ(recorder.count(), 3u);
        EXPECT_TRUE(timer->isCancelled());
    }
}

TEST(VirtualClock, ASuspendedTimerWaitsForResume) {
    VirtualClock clock;
    QueueRef queue = Queue::create("suspended");
    Recorder recorder;
    TimerSourceRef timer = TimerSource::create(queue);
    timer->setEventHandler(recorder.handler("t"));
    timer->schedule(DispatchTime::now(), 0.1, 0);
    // Suspended, so the grid points 0, 0.1, 0.2 and 0.3 s pass without a call.
    clock.advance(0.35);
    EXPECT_EQ(recorder.count(), 0u);
    timer->resume();
    clock.advance(0.1);
    // Missed while suspended: one call at once, then the grid (0.4 s).
    const std::uint64_t start = clock.nowNanoseconds() - 450'000'000;
    EXPECT_EQ(recorder.times(),
              (std::vector<std::uint64_t>{start + 350'000'000, start + 400'000'000}));
}

TEST(VirtualClock, RunsMainQueueTimersOnTheAdvancingThread) {
    VirtualClock clock;
    std::thread::id ranOn;
    bool wasMain = false;
    TimerSourceRef timer = startTimer(
        mainQueue(),
        [&] {
            ranOn = std::this_thread::get_id();
            wasMain = mainQueue()->isCurrent();
        },
        DispatchTime::after(0.1), 0);
    clock.advance(0.1);
    // Main-queue work runs on the thread calling advance(), and mainQueue()->isCurrent() is true
    // there.
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_TRUE(wasMain);
}

struct SlackCase {
    std::vector<std::pair<std::uint32_t, double>> timers;  // flags, leeway
    unsigned long slack;
};

TEST(VirtualClock, LeewayBecomesTheQueueThreadsTimerSlack) {
    // The expected slack, in nanoseconds, is what every handler must read on the queue's thread. A
    // slack of 0 given to prctl restores the thread's default, so 1 ns is the smallest value that
    // can be set.
    const std::vector<SlackCase> cases = {
        {{{kTimerStrict, 0.001}}, 1'000'000},
        {{{0, 0.001}}, 10'000'000},
        {{{kTimerStrict, 0.002}, {0, 0.0001}}, 1'000'000},
        {{{kTimerStrict, 0.0}}, 1},
    };
    for (const SlackCase& c : cases) {
        SCOPED_TRACE(c.slack);
        VirtualClock clock;
        QueueRef queue = Queue::create("slack");
        unsigned long initial = 0;
        // Timer slack is per thread, so it is read on the queue's thread.
        queue->sync([&] { initial = static_cast<unsigned long>(prctl(PR_GET_TIMERSLACK)); });
        std::vector<TimerSourceRef> timers;
        std::vector<unsigned long> seen;  // on the queue only
        for (const auto& [flags, leeway] : c.timers) {
            TimerSourceRef timer = TimerSource::create(queue, flags);
            timer->setEventHandler(
                [&seen] { seen.push_back(static_cast<unsigned long>(prctl(PR_GET_TIMERSLACK))); });
            timer->schedule(DispatchTime::after(0.1), 0.1, leeway);
            timer->resume();
            timers.push_back(timer);
        }
        clock.advance(0.1);
        // seen is read off the queue only because advance() has finished every handler.
        ASSERT_EQ(seen.size(), c.timers.size());
        for (unsigned long slack : seen) {
            EXPECT_EQ(slack, c.slack);
        }
        // Releasing the timers must give the queue thread back its original slack.
        timers.clear();
        unsigned long after = 0;
        queue->sync([&] { after = static_cast<unsigned long>(prctl(PR_GET_TIMERSLACK)); });
        EXPECT_EQ(after, initial);
    }
}

}  // namespace
}  // namespace platform::dispatch
