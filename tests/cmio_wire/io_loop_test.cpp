#include <dirent.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/cmio/wire/io_loop.h"
#include "tests/cmio_wire/wire_test_support.h"

namespace platform::cmio::wire {
namespace {

using namespace std::chrono_literals;

// Threads of this process with the given name. (Counting all threads would
// also count helpers a sanitizer runtime starts on its own.)
std::size_t threadsNamed(const std::string& name) {
    std::size_t n = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') {
                continue;
            }
            std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
            std::string threadName;
            std::getline(comm, threadName);
            n += threadName == name ? 1 : 0;
        }
        ::closedir(dir);
    }
    return n;
}

TEST(IoLoop, RunsPostedWorkInOrderOnItsThreadAndDrainsItBeforeStopping) {
    std::vector<int> order;
    std::thread::id ranOn;
    {
        IoLoop loop("test-loop");
        EXPECT_FALSE(loop.isCurrent());
        for (int i = 0; i < 100; ++i) {
            loop.post([&order, &ranOn, &loop, i] {
                order.push_back(i);
                ranOn = std::this_thread::get_id();
                EXPECT_TRUE(loop.isCurrent());
            });
        }
        // sync waits from outside and runs inline from inside.
        bool inner = false;
        loop.sync([&] { loop.sync([&] { inner = true; }); });
        EXPECT_TRUE(inner);
        for (int i = 100; i < 200; ++i) {
            loop.post([&order, i] { order.push_back(i); });
        }
    }
    ASSERT_EQ(order.size(), 200u) << "work posted before the loop ended was lost";
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    }
    EXPECT_NE(ranOn, std::this_thread::get_id());
}

TEST(IoLoop, WatchersSeeTheirFdAndMayUnwatchThemselves) {
    IoLoop loop("test-loop");
    cmio_test::Pipe pipe = cmio_test::Pipe::make();
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    loop.sync([&] {
        loop.watch(pipe.readEnd.get(), EPOLLIN, [&](std::uint32_t events) {
            EXPECT_NE(events & EPOLLIN, 0u);
            loop.unwatch(pipe.readEnd.get());  // the watcher outlives this call
            std::lock_guard lock(mutex);
            ++calls;
            changed.notify_all();
        });
    });
    ASSERT_EQ(::write(pipe.writeEnd.get(), "x", 1), 1);
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return calls == 1; }));
    }
    // Still readable, but nobody watches any more.
    ASSERT_EQ(::write(pipe.writeEnd.get(), "y", 1), 1);
    loop.sync([] {});
    loop.sync([] {});
    std::lock_guard lock(mutex);
    EXPECT_EQ(calls, 1);
}

// The loop's own work may drop the last reference to the loop (a service
// released from its IO thread does this): the thread must then end without
// touching the freed loop. Run in a child so a crash fails only this test.
TEST(IoLoopDeathTest, DestroyedFromItsOwnThreadEndsCleanly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto loop = std::make_unique<IoLoop>("self-destroy");
            std::atomic<bool> destroyed{false};
            loop->post([&] {
                loop.reset();
                destroyed = true;
            });
            const auto end = std::chrono::steady_clock::now() + 10s;
            while (!(destroyed && threadsNamed("self-destroy") == 0) &&
                   std::chrono::steady_clock::now() < end) {
                std::this_thread::sleep_for(1ms);
            }
            std::_Exit(destroyed && threadsNamed("self-destroy") == 0 ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace platform::cmio::wire
