// Work for the main queue, posted from other threads, and a main-queue timer
// run on Qt's main thread while Qt's event loop runs, woken by the queue's
// fd (no polling timer of Qt's).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "host-app/main_queue_notifier.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/timer_source.h"

namespace {

namespace dispatch = platform::dispatch;

// Qt's application (and the fds of its event loop) lives for the process:
// made before the first test counts fds.
class QtApplicationEnvironment : public testing::Environment {
public:
    void SetUp() override { application_ = std::make_unique<QCoreApplication>(argc_, argv_); }
    void TearDown() override { application_.reset(); }

private:
    int argc_ = 1;
    char name_[20] = "app_main_queue_test";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QCoreApplication> application_;
};

[[maybe_unused]] testing::Environment* const qtApplicationEnvironment =
    testing::AddGlobalTestEnvironment(new QtApplicationEnvironment);

TEST(MainQueueNotifierTest, MainQueueWorkRunsOnQtsMainThread) {
    MainQueueNotifier notifier;

    const std::thread::id qtThread = std::this_thread::get_id();
    constexpr int kPosts = 1000;
    int ran = 0;
    int onQtThread = 0;
    bool timerFired = false;
    auto quitWhenDone = [&] {
        if (ran == 2 * kPosts && timerFired) {
            QCoreApplication::quit();
        }
    };

    auto post = [&] {
        for (int i = 0; i < kPosts; ++i) {
            dispatch::mainQueue()->async([&] {
                ++ran;
                onQtThread += std::this_thread::get_id() == qtThread ? 1 : 0;
                quitWhenDone();
            });
        }
    };
    std::thread first(post);
    std::thread second(post);

    dispatch::TimerSourceRef timer = dispatch::TimerSource::create(dispatch::mainQueue());
    timer->setEventHandler([&] {
        timerFired = std::this_thread::get_id() == qtThread;
        timer->cancel();
        quitWhenDone();
    });
    timer->schedule(dispatch::DispatchTime::after(0.01), 1.0, 0.001);
    timer->resume();

    // A generous deadline, only against a hang.
    QTimer::singleShot(30000, [] { QCoreApplication::exit(1); });
    EXPECT_EQ(QCoreApplication::exec(), 0);
    first.join();
    second.join();
    timer->cancel();
    EXPECT_EQ(ran, 2 * kPosts);
    EXPECT_EQ(onQtThread, 2 * kPosts);
    EXPECT_TRUE(timerFired);
}

}  // namespace
