/*
 * Tests Queue, a serial work queue with its own thread. Work from any number of submitters runs
 * one item at a time, each submitter's items in order. sync waits for earlier work and runs at
 * once when already on the same queue. asyncAtEndOfRound targets the innermost queue the caller is
 * on. Dropping the last reference first finishes submitted work, even when that happens on the
 * queue's own thread. The label sets the thread name, and the QoS sets the nice value and
 * scheduling policy.
 */
#include "platform/dispatch/queue.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace platform::dispatch {
namespace {

using namespace std::chrono_literals;

// Flags a second item that starts while another one still runs.
struct OverlapDetector {
    // inside counts items running right now; if it was already non-zero when an item entered, two
    // items overlapped.
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    void enter() {
        if (inside.fetch_add(1) != 0) {
            overlaps.fetch_add(1);
        }
    }
    void leave() { inside.fetch_sub(1); }
};

// 8 submitters times 2000 items; only each submitter's own order is checked, because items from
// different threads may interleave in any way.
TEST(Queue, RunsWorkOfManySubmittersInOrderOneAtATime) {
    constexpr int kSubmitters = 8;
    constexpr int kItems = 2000;
    QueueRef queue = Queue::create("org.example.test.serial");
    OverlapDetector detector;
    // Written only on the queue; read after sync(), which orders it.
    std::vector<std::vector<int>> seen(kSubmitters);
    // A plain int is enough because it is touched only by items on the queue, which never overlap.
    int notCurrent = 0;

    std::vector<std::thread> submitters;
    for (int s = 0; s < kSubmitters; ++s) {
        submitters.emplace_back([&, s] {
            for (int i = 0; i < kItems; ++i) {
                queue->async([&, s, i] {
                    detector.enter();
                    if (!queue->isCurrent()) {
                        ++notCurrent;
                    }
                    seen[s].push_back(i);
                    detector.leave();
                });
            }
        });
    }
    for (auto& thread : submitters) {
        thread.join();
    }
    // Every submitter has been joined, so every item is already queued; this empty sync returns
    // only after all of them have run.
    queue->sync([] {});

    EXPECT_EQ(detector.overlaps.load(), 0);
    EXPECT_EQ(notCurrent, 0);
    for (int s = 0; s < kSubmitters; ++s) {
        ASSERT_EQ(seen[s].size(), static_cast<size_t>(kItems)) << "submitter " << s;
        for (int i = 0; i < kItems; ++i) {
            ASSERT_EQ(seen[s][i], i) << "submitter " << s;
        }
    }
    EXPECT_FALSE(queue->isCurrent());
}

TEST(Queue, SyncWaitsForEarlierWorkAndRunsOnTheQueue) {
    QueueRef queue = Queue::create("sync");
    std::vector<int> order;
    std::thread::id workThread;
    for (int i = 0; i < 100; ++i) {
        queue->async([&order, i] {
            // Item 0 sleeps 20 ms, so a sync that did not wait would record 100 ahead of it.
            std::this_thread::sleep_for(i == 0 ? 20ms : 0ms);
            order.push_back(i);
        });
    }
    bool current = false;
    queue->sync([&] {
        order.push_back(100);
        current = queue->isCurrent();
        workThread = std::this_thread::get_id();
    });
    ASSERT_EQ(order.size(), 101u);
    for (int i = 0; i <= 100; ++i) {
        EXPECT_EQ(order[i], i);
    }
    EXPECT_TRUE(current);
    // The work ran on the queue's own thread and not on the caller's, even though sync blocks the
    // caller.
    EXPECT_NE(workThread, std::this_thread::get_id());
}

TEST(Queue, SyncOnItsOwnQueueRunsAtOnce) {
    QueueRef queue = Queue::create("reentrant");
    std::vector<std::string> order;
    // The outer item occupies the queue, so the inner sync must run inline or it would wait
    // forever. The async waits until the outer item returns, which gives the order inner, outer,
    // later. The empty sync that follows flushes it.
    queue->sync([&] {
        queue->async([&] { order.push_back("later"); });
        queue->sync([&] { order.push_back("inner"); });
        order.push_back("outer");
    });
    queue->sync([] {});
    EXPECT_EQ(order, (std::vector<std::string>{"inner", "outer", "later"}));
}

// Work for the end of the round goes to the queue the caller runs on (the
// innermost one), after what already waits there; off a queue it is refused.
TEST(Queue, EndOfRoundWorkGoesToTheCallersQueueAfterWhatWaits) {
    bool ranAnyway = false;
    // The test thread is on no queue, so the call is refused and the work never runs.
    EXPECT_FALSE(asyncAtEndOfRound([&] { ranAnyway = true; }));
    QueueRef first = Queue::create("first");
    QueueRef second = Queue::create("second");
    std::vector<std::string> onFirst;
    std::vector<std::string> onSecond;
    // Trace on first: "work" is pushed within this item, then the earlier async "waiting" runs,
    // then the end-of-round work. The call made inside second->sync goes to second, the innermost
    // queue, not to first.
    first->sync([&] {
        first->async([&] { onFirst.push_back("waiting"); });
        EXPECT_TRUE(asyncAtEndOfRound(
            [&] { onFirst.push_back(first->isCurrent() ? "end of round" : "elsewhere"); }));
        second->sync([&] {
            EXPECT_TRUE(asyncAtEndOfRound(
                [&] { onSecond.push_back(second->isCurrent() ? "end of round" : "elsewhere"); }));
        });
        onFirst.push_back("work");
    });
    // Empty syncs flush both queues before the vectors are read.
    first->sync([] {});
    second->sync([] {});
    EXPECT_EQ(onFirst, (std::vector<std::string>{"work", "waiting", "end of round"}));
    EXPECT_EQ(onSecond, (std::vector<std::string>{"end of round"}));
    EXPECT_FALSE(ranAnyway);
}

TEST(Queue, SyncAcrossTwoQueues) {
    QueueRef first = Queue::create("first");
    QueueRef second = Queue::create("second");
    bool onSecond = false;
    bool firstStillCurrent = false;
    first->sync([&] {
        // Inside the nested sync only second is current; after it returns, first is current again.
        second->sync([&] { onSecond = second->isCurrent() && !first->isCurrent(); });
        firstStillCurrent = first->isCurrent();
    });
    EXPECT_TRUE(onSecond);
    EXPECT_TRUE(firstStillCurrent);
}

TEST(Queue, DroppingTheLastReferenceRunsSubmittedWorkFirst) {
    std::atomic<int> ran{0};
    QueueRef queue = Queue::create("drop");
    // The sleeping first item keeps the other 100 items waiting, so reset must block until all of
    // them have run for ran to reach 100.
    queue->async([] { std::this_thread::sleep_for(30ms); });
    for (int i = 0; i < 100; ++i) {
        queue->async([&ran] { ran.fetch_add(1); });
    }
    queue.reset();
    EXPECT_EQ(ran.load(), 100);
}

TEST(Queue, LastReferenceDroppedOnItsOwnThreadDoesNotDeadlock) {
    // The queue's work owns the only reference and lets it go on the queue.
    auto holder = std::make_shared<QueueRef>(Queue::create("self-owned"));
    std::promise<void> ranAfterRelease;
    (*holder)->async([holder, &ranAfterRelease] {
        // Moving the reference out leaves the lambda's copy empty, so last.reset() drops the final
        // reference on the queue's own thread.
        QueueRef last = std::move(*holder);
        // Still runs: the thread finishes what was submitted, then exits.
        last->async([&ranAfterRelease] { ranAfterRelease.set_value(); });
        last.reset();
    });
    holder.reset();
    EXPECT_EQ(ranAfterRelease.get_future().wait_for(10s), std::future_status::ready);
    // The fd check of the test runner sees the thread close its loop.
}

// minimumNice is a lower bound on the thread's nice value; policy is the exact scheduler expected.
struct ThreadTraits {
    std::string label;
    QoS qos;
    std::string threadName;
    int minimumNice;
    int policy;
};

TEST(Queue, NamesItsThreadAndAppliesQoS) {
    // Linux thread names hold at most 15 characters. For example, "a-very-long-label-without-dots"
    // becomes its first 15 characters, "org.example.averyveryverylongname" becomes
    // "averyveryverylo", and an empty label gives "dispatch". background must also run at nice 10
    // or more under SCHED_BATCH.
    const std::vector<ThreadTraits> cases = {
        {"short", QoS::userInteractive, "short", 0, SCHED_OTHER},
        {"org.example.camera.stream", QoS::utility, "camera.stream", 5, SCHED_OTHER},
        {"a-very-long-label-without-dots", QoS::background, "a-very-long-lab", 10, SCHED_BATCH},
        {"org.example.averyveryverylongname", QoS::defaultQoS, "averyveryverylo", 0, SCHED_OTHER},
        {"", QoS::userInitiated, "dispatch", 0, SCHED_OTHER},
    };
    for (const ThreadTraits& expected : cases) {
        SCOPED_TRACE(expected.label);
        QueueRef queue = Queue::create(expected.label, expected.qos);
        EXPECT_EQ(queue->label(), expected.label);
        EXPECT_EQ(queue->qos(), expected.qos);
        char name[32] = {};
        int nice = 0;
        int policy = -1;
        queue->sync([&] {
            pthread_getname_np(pthread_self(), name, sizeof name);
            errno = 0;
            // The nice value and policy are read inside the sync, so they describe the queue's
            // thread through its own tid, not the test thread.
            nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
            policy = sched_getscheduler(0);
        });
        EXPECT_EQ(std::string(name), expected.threadName);
        EXPECT_GE(nice, expected.minimumNice);
        EXPECT_EQ(policy, expected.policy);
    }
}

}  // namespace
}  // namespace platform::dispatch
