#include "platform/dispatch/event_loop.h"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/media/host_clock.h"
#include "platform/media/unique_fd.h"
#include "tests/dispatch/event_counter.h"

namespace platform::dispatch {
namespace {

using namespace std::chrono_literals;

UniqueFD readableEventFd() {
    UniqueFD fd(::eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK));
    EXPECT_TRUE(fd.isValid());
    return fd;
}

// Rounds on the test thread, which drives the loop, until nothing is ready.
void runRounds(EventLoop& loop, int rounds) {
    for (int i = 0; i < rounds; ++i) {
        loop.runOnce(0);
    }
}

TEST(EventLoopWatch, PersistentCallsAgainWhileReadyOneShotOnceAndEachMayRewatch) {
    auto loop = EventLoop::create(TimerSlack::ignored);
    ASSERT_NE(loop, nullptr);
    UniqueFD persistentFd = readableEventFd();
    UniqueFD oneShotFd = readableEventFd();
    int persistentCalls = 0;
    int oneShotCalls = 0;
    std::uint32_t seenEvents = 0;
    ASSERT_NE(loop->watch(persistentFd.get(), EPOLLIN, WatchMode::persistent,
                          [&](std::uint32_t events) {
                              ++persistentCalls;
                              seenEvents |= events;
                          }),
              0u);
    ASSERT_NE(loop->watch(oneShotFd.get(), EPOLLIN, WatchMode::oneShot,
                          [&](std::uint32_t) { ++oneShotCalls; }),
              0u);
    EXPECT_EQ(loop->watchCount(), 2u);
    runRounds(*loop, 3);
    EXPECT_EQ(persistentCalls, 3);  // level-triggered: still readable
    EXPECT_NE(seenEvents & EPOLLIN, 0u);
    EXPECT_EQ(oneShotCalls, 1);
    EXPECT_EQ(loop->watchCount(), 1u);  // the one-shot watch is gone

    // A one-shot callback may watch its fd again (it was removed first).
    int rewatched = 0;
    std::function<void(std::uint32_t)> again = [&](std::uint32_t) {
        if (++rewatched < 3) {
            EXPECT_NE(loop->watch(oneShotFd.get(), EPOLLIN, WatchMode::oneShot, again), 0u);
        }
    };
    ASSERT_NE(loop->watch(oneShotFd.get(), EPOLLIN, WatchMode::oneShot, again), 0u);
    runRounds(*loop, 5);
    EXPECT_EQ(rewatched, 3);
}

TEST(EventLoopWatch, WritableAndModifiedEventsAreReported) {
    auto loop = EventLoop::create(TimerSlack::ignored);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair), 0);
    UniqueFD a(pair[0]);
    UniqueFD b(pair[1]);
    std::vector<std::uint32_t> calls;
    const auto id = loop->watch(a.get(), EPOLLOUT, WatchMode::persistent,
                                [&](std::uint32_t events) { calls.push_back(events); });
    loop->runOnce(0);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(calls[0] & EPOLLOUT, 0u);
    // Now only readable: nothing to read yet, so nothing happens.
    ASSERT_TRUE(loop->modifyWatch(id, EPOLLIN));
    loop->runOnce(0);
    EXPECT_EQ(calls.size(), 1u);
    ASSERT_EQ(::send(b.get(), "x", 1, 0), 1);
    loop->runOnce(0);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_NE(calls[1] & EPOLLIN, 0u);
    loop->unwatch(id);
    EXPECT_FALSE(loop->modifyWatch(id, EPOLLIN));
}

TEST(EventLoopWatch, UnwatchFromItsOwnCallbackIsFinal) {
    auto loop = EventLoop::create(TimerSlack::ignored);
    UniqueFD fd = readableEventFd();
    int calls = 0;
    EventLoop::WatchId id = 0;
    id = loop->watch(fd.get(), EPOLLIN, WatchMode::persistent, [&](std::uint32_t) {
        ++calls;
        loop->unwatch(id);
    });
    runRounds(*loop, 4);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(loop->watchCount(), 0u);
}

TEST(EventLoopWatch, AWatchRemovedWhileItsEventIsPendingInTheSameRoundIsNotCalled) {
    // Both fds are ready in one round; whichever callback runs first removes
    // the other watch (and closes its fd, as an owner tearing down would):
    // the other's event, already fetched, must be dropped.
    auto loop = EventLoop::create(TimerSlack::ignored);
    UniqueFD first = readableEventFd();
    UniqueFD second = readableEventFd();
    EventLoop::WatchId ids[2] = {0, 0};
    int calls[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        ids[i] = loop->watch(i == 0 ? first.get() : second.get(), EPOLLIN, WatchMode::persistent,
                             [&, i](std::uint32_t) {
                                 ++calls[i];
                                 loop->unwatch(ids[1 - i]);
                             });
    }
    loop->runOnce(0);
    EXPECT_EQ(calls[0] + calls[1], 1);
    EXPECT_EQ(loop->watchCount(), 1u);
}

TEST(EventLoopWatch, ManyReadyFdsAreAllServedAcrossRounds) {
    constexpr int kFds = 300;  // far more than one epoll_wait returns
    auto loop = EventLoop::create(TimerSlack::ignored);
    std::vector<UniqueFD> fds;
    std::vector<int> calls(kFds, 0);
    for (int i = 0; i < kFds; ++i) {
        fds.push_back(readableEventFd());
        const int fd = fds.back().get();
        ASSERT_NE(loop->watch(fd, EPOLLIN, WatchMode::persistent,
                              [&, i, fd](std::uint32_t) {
                                  std::uint64_t value = 0;
                                  ASSERT_EQ(::read(fd, &value, sizeof value),
                                            static_cast<ssize_t>(sizeof value));
                                  ++calls[i];
                              }),
                  0u);
    }
    runRounds(*loop, kFds);
    for (int i = 0; i < kFds; ++i) {
        EXPECT_EQ(calls[i], 1) << "fd " << i;
    }
}

// A loop nobody sleeps on, read from inside another loop's round: its ready
// watches run on the caller, which stays on its own loop (work it posts from
// there goes to that loop without a wake-up), and each call takes one round.
TEST(EventLoopWatch, ReadyWatchesOfAnIdleLoopRunWhileTheCallerStaysOnItsLoop) {
    auto outer = EventLoop::create(TimerSlack::ignored);
    auto inner = EventLoop::create(TimerSlack::ignored);
    std::vector<UniqueFD> fds;
    int calls = 0;
    bool onOuter = true;
    for (int i = 0; i < EventLoop::kMaxEventsPerRound + 3; ++i) {
        fds.push_back(readableEventFd());
        const int fd = fds.back().get();
        ASSERT_NE(inner->watch(fd, EPOLLIN, WatchMode::persistent,
                               [&, fd](std::uint32_t) {
                                   std::uint64_t value = 0;
                                   ASSERT_EQ(::read(fd, &value, sizeof value),
                                             static_cast<ssize_t>(sizeof value));
                                   onOuter = onOuter && EventLoop::current() == outer.get();
                                   ++calls;
                               }),
                  0u);
    }
    std::vector<int> seen;
    outer->post([&] {
        seen.push_back(inner->runReadyWatches());
        seen.push_back(inner->runReadyWatches());
        seen.push_back(inner->runReadyWatches());
    });
    outer->runOnce(0);
    EXPECT_EQ(seen, (std::vector<int>{EventLoop::kMaxEventsPerRound, 3, 0}));
    EXPECT_EQ(calls, EventLoop::kMaxEventsPerRound + 3);
    EXPECT_TRUE(onOuter) << "the caller was moved off its own loop";
}

TEST(EventLoopTimeout, DueTimeoutsRunInDeadlineOrderTiesInOrderOfAdding) {
    auto loop = EventLoop::create(TimerSlack::ignored);
    const std::uint64_t now = media::monotonicNanoseconds();
    std::vector<int> order;
    // Deadlines in the past (due at once, so nobody waits), added shuffled.
    const std::uint64_t offsets[] = {500, 100, 900, 300, 300, 700, 100, 800, 200, 600};
    for (int i = 0; i < 10; ++i) {
        const std::uint64_t deadline = now - 1'000'000 + offsets[i] * 1000;
        loop->runAt(deadline, [&, i, deadline] {
            order.push_back(i);
            if (i == 1) {
                // Added by a due timeout for the same deadline: runs in a
                // later round, after the others.
                loop->runAt(deadline, [&order] { order.push_back(10); });
            }
        });
    }
    bool farRan = false;
    loop->runAt(now + 3'600'000'000'000ull, [&] { farRan = true; });
    runRounds(*loop, 3);
    EXPECT_EQ(order, (std::vector<int>{1, 6, 8, 3, 4, 0, 9, 5, 7, 2, 10}));
    EXPECT_FALSE(farRan);
}

TEST(EventLoopTimeout, ACancelledTimeoutDoesNotRunEvenWhenDueInTheSameRound) {
    auto loop = EventLoop::create(TimerSlack::ignored);
    const std::uint64_t past = media::monotonicNanoseconds() - 1'000'000;
    std::vector<int> ran;
    EventLoop::TimeoutId second = 0;
    loop->runAt(past, [&] {
        ran.push_back(1);
        EXPECT_TRUE(loop->cancelTimeout(second));
    });
    second = loop->runAt(past + 1, [&] { ran.push_back(2); });
    const auto third = loop->runAt(past + 2, [&] { ran.push_back(3); });
    EXPECT_TRUE(loop->cancelTimeout(third));
    EXPECT_FALSE(loop->cancelTimeout(third));
    // Heavy churn: many cancelled, one kept, the heap still finds it.
    std::vector<EventLoop::TimeoutId> churn;
    for (int i = 0; i < 500; ++i) {
        churn.push_back(loop->runAt(past + 10 + static_cast<std::uint64_t>(i), [] { FAIL(); }));
    }
    loop->runAt(past + 1000, [&] { ran.push_back(4); });
    for (const auto id : churn) {
        loop->cancelTimeout(id);
    }
    runRounds(*loop, 3);
    EXPECT_EQ(ran, (std::vector<int>{1, 4}));
}

TEST(EventLoopTimeout, AFutureTimeoutWakesASleepingLoop) {
    // The loop sleeps in epoll_wait with nothing else to do; only the
    // timeouts' timerfd can wake it.
    auto loop = EventLoop::create(TimerSlack::ignored);
    orvik::test::EventCounter fired;
    std::thread thread([&] { loop->run(); });
    loop->runAfter(20ms, [&] { fired.add(); });
    loop->runAfter(10ms, [&] { fired.add(); });
    EXPECT_TRUE(fired.waitFor(2));
    loop->requestStop();
    thread.join();
}

TEST(EventLoopWatch, CallbacksRunOnTheLoopThreadAndWatchesMadeElsewhereAreDroppedThere) {
    auto loop = EventLoop::create(TimerSlack::ignored);
    std::atomic<std::thread::id> loopThread{};
    std::thread thread([&] {
        loopThread = std::this_thread::get_id();
        loop->run();
    });
    UniqueFD fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    orvik::test::EventCounter called;
    std::atomic<bool> onLoopThread{true};
    // Captured by the callback: it must die on the loop's thread, at exit.
    struct Witness {
        std::atomic<bool>* ok;
        std::thread::id expected;
        ~Witness() {
            if (std::this_thread::get_id() != expected) {
                ok->store(false);
            }
        }
    };
    std::atomic<bool> droppedOnLoop{true};
    while (loopThread.load() == std::thread::id{}) {
        std::this_thread::yield();
    }
    auto witness = std::make_shared<Witness>(&droppedOnLoop, loopThread.load());
    const int raw = fd.get();
    ASSERT_NE(loop->watch(raw, EPOLLIN, WatchMode::persistent,
                          [&, witness, raw](std::uint32_t) {
                              if (!loop->isCurrent()) {
                                  onLoopThread = false;
                              }
                              std::uint64_t value = 0;
                              [[maybe_unused]] auto got = ::read(raw, &value, sizeof value);
                              called.add();
                          }),
              0u);
    witness.reset();
    for (int i = 1; i <= 50; ++i) {
        const std::uint64_t one = 1;
        ASSERT_EQ(::write(raw, &one, sizeof one), static_cast<ssize_t>(sizeof one));
        ASSERT_TRUE(called.waitFor(i));
    }
    loop->requestStop();
    thread.join();
    EXPECT_TRUE(onLoopThread);
    EXPECT_TRUE(droppedOnLoop);
    EXPECT_EQ(loop->watchCount(), 0u);
}

TEST(EventLoopWatch, UnwatchFromAnotherThreadWhileEventsFlowStopsTheCalls) {
    auto loop = EventLoop::create(TimerSlack::ignored);
    std::thread thread([&] { loop->run(); });
    UniqueFD fd = readableEventFd();  // stays readable: called every round
    orvik::test::EventCounter called;
    const auto id =
        loop->watch(fd.get(), EPOLLIN, WatchMode::persistent, [&](std::uint32_t) { called.add(); });
    ASSERT_TRUE(called.waitFor(100));
    loop->unwatch(id);
    // A call may be under way as unwatch() returns; a round's posted work
    // runs after its calls, so after one posted item none is.
    const auto barrier = [&] {
        orvik::test::EventCounter ran;
        loop->post([&] { ran.add(); });
        ASSERT_TRUE(ran.waitFor(1));
    };
    barrier();
    const int settled = called.count();
    for (int i = 0; i < 20; ++i) {
        barrier();  // each one is a round in which a live watch would be called
    }
    EXPECT_EQ(called.count(), settled);
    loop->requestStop();
    thread.join();
}

}  // namespace
}  // namespace platform::dispatch
