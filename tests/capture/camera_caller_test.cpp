// CameraCaller: the calls that wait for a camera run on one long-lived
// thread, and a stop ends the wait for one that does not return.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "tools/capture/camera_caller.h"
#include "tools/capture/wakeup.h"

namespace {

using orvik::capture::CameraCaller;
using orvik::capture::Wakeup;

// A recording makes calls for as long as it runs: none of them may cost a
// thread of its own.
TEST(CameraCallerTest, MakesEveryCallOnOneThreadAndReturnsItsResult) {
    Wakeup wakeup;
    CameraCaller caller(wakeup);
    std::set<std::thread::id> threads;
    for (int i = 0; i < 100; ++i) {
        const auto result =
            caller.ask([i] { return std::pair(i * 2, std::this_thread::get_id()); });
        ASSERT_TRUE(result);
        EXPECT_EQ(result->first, i * 2);
        threads.insert(result->second);
    }
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
    EXPECT_FALSE(caller.leftCallBehind());
}

// A call that does not return (a camera that does not answer): a stop ends
// the wait for it at once, and no later call starts. Before any call a stop
// keeps the first one from starting too.
TEST(CameraCallerTest, AStopEndsTheWaitForACallThatDoesNotReturn) {
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false;
        bool open = false;
    };
    for (const bool stopFirst : {false, true}) {
        SCOPED_TRACE(stopFirst ? "stop before the call" : "stop during the call");
        Wakeup wakeup;
        auto gate = std::make_shared<Gate>();
        std::thread stopper;
        if (stopFirst) {
            wakeup.requestStop();
        } else {
            // Stops once the call is under way.
            stopper = std::thread([&wakeup, gate] {
                std::unique_lock lock(gate->mutex);
                gate->changed.wait(lock, [&] { return gate->entered; });
                lock.unlock();
                wakeup.requestStop();
            });
        }
        {
            CameraCaller caller(wakeup);
            const auto result = caller.ask([gate] {
                std::unique_lock lock(gate->mutex);
                gate->entered = true;
                gate->changed.notify_all();
                gate->changed.wait(lock, [&] { return gate->open; });
                return 1;
            });
            EXPECT_FALSE(result);
            EXPECT_EQ(caller.leftCallBehind(), !stopFirst);

            bool ran = false;
            EXPECT_FALSE(caller.call([&ran] { ran = true; }));
            EXPECT_FALSE(ran);
        }
        if (stopper.joinable()) {
            stopper.join();
        }
        // The call left behind returns after its caller is gone.
        std::lock_guard lock(gate->mutex);
        EXPECT_EQ(gate->entered, !stopFirst);
        gate->open = true;
        gate->changed.notify_all();
    }
}

}  // namespace
