// The model's state: its start, the pusher's reports folded in on the main
// queue, the log's lines and the system-log line of each message.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/dispatch/queue.h"
#include "tests/orvik_model/model_fixture.h"

namespace orvik::test {
namespace {

using Event = FramePusher::Event;
using Running = FramePusher::Running;
using Message = FramePusher::Message;
using Pushed = FramePusher::Pushed;
using Skipped = FramePusher::Skipped;

// A list of reports, each built in place.
template <class... Reports>
std::vector<Event> reports(Reports... each) {
    std::vector<Event> list;
    list.reserve(sizeof...(each));
    (list.emplace_back(std::in_place_type<Reports>, std::move(each)), ...);
    return list;
}

struct SignalCounts {
    int log = 0;
    int isPushing = 0;
    int framesPushed = 0;
    int framesSkipped = 0;
};

class ModelStateTest : public ModelFixture {
protected:
    void watchSignals() {
        QObject::connect(&model(), &OrvikModel::logChanged, [this] { ++signals_.log; });
        QObject::connect(&model(), &OrvikModel::isPushingChanged, [this] { ++signals_.isPushing; });
        QObject::connect(&model(), &OrvikModel::framesPushedChanged,
                         [this] { ++signals_.framesPushed; });
        QObject::connect(&model(), &OrvikModel::framesSkippedChanged,
                         [this] { ++signals_.framesSkipped; });
    }
    // Reports the events from another thread, as the pusher does, then runs
    // the main queue until every one of them has been applied.
    void report(const std::vector<Event>& events) {
        const FramePusher::Report callback = model().reportCallback();
        std::thread([&] {
            for (const Event& event : events) {
                callback(event);
            }
        }).join();
        platform::dispatch::drainMainQueue();
    }
    SignalCounts signals_;
};

TEST_F(ModelStateTest, FreshModelIsEmptyIdleAndActivating) {
    EXPECT_TRUE(model().log().isEmpty());
    EXPECT_FALSE(model().isPushing());
    EXPECT_EQ(model().framesPushed(), 0);
    EXPECT_EQ(model().framesSkipped(), 0);
    EXPECT_TRUE(model().activating());
}

TEST_F(ModelStateTest, ReportsAreFoldedInOrderAndCountersOnlyGrow) {
    watchSignals();
    std::vector<Event> events;
    for (int i = 0; i < 10; ++i) {
        events.emplace_back(std::in_place_type<Pushed>);
    }
    for (int i = 0; i < 3; ++i) {
        events.emplace_back(std::in_place_type<Skipped>);
    }
    report(events);
    EXPECT_EQ(model().framesPushed(), 10);
    EXPECT_EQ(model().framesSkipped(), 3);
    EXPECT_EQ(signals_.framesPushed, 10);
    EXPECT_EQ(signals_.framesSkipped, 3);

    // A stop and a new start do not reset the counters.
    report(reports(Running{true}, Pushed{}, Running{false}, Running{true}, Pushed{}, Skipped{}));
    EXPECT_EQ(model().framesPushed(), 12);
    EXPECT_EQ(model().framesSkipped(), 4);
}

TEST_F(ModelStateTest, IsPushingFollowsRunningAndNotifiesOnlyOnChange) {
    watchSignals();
    struct Case {
        std::vector<Event> events;
        bool isPushing;
        int notifications;
    };
    const std::vector<Case> cases = {
        {reports(Running{false}), false, 0},
        {reports(Running{true}, Running{true}), true, 1},
        {reports(Running{false}, Running{false}), false, 2},
    };
    for (const Case& c : cases) {
        report(c.events);
        EXPECT_EQ(model().isPushing(), c.isPushing);
        EXPECT_EQ(signals_.isPushing, c.notifications);
    }
    EXPECT_EQ(signals_.log, 0);
}

TEST_F(ModelStateTest, MessageIsOneLogLineAndOneSystemLogLine) {
    ::setenv("LC_ALL", "C", 1);
    watchSignals();

    // Catch standard error, where the system-log lines go.
    char path[] = "/tmp/orvik-model-stderr-XXXXXX";
    const int file = ::mkstemp(path);
    ASSERT_GE(file, 0);
    std::fflush(stderr);
    const int saved = ::dup(2);
    ::dup2(file, 2);
    report(reports(Message{"Connected to the sink stream (capacity 8)."}));
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    ::close(file);
    std::stringstream caught;
    caught << std::ifstream(path).rdbuf();
    ::unlink(path);
    ::unsetenv("LC_ALL");

    ASSERT_EQ(model().log().size(), 1);
    EXPECT_EQ(signals_.log, 1);
    const std::string line = model().log().front().toStdString();
    // The C locale's time, two spaces, the message.
    EXPECT_TRUE(std::regex_match(
        line,
        std::regex(R"([0-9]{2}:[0-9]{2}:[0-9]{2}  Connected to the sink stream \(capacity 8\)\.)")))
        << line;
    EXPECT_TRUE(std::regex_search(
        caught.str(),
        std::regex(
            R"(\[[0-9]+\] QuorvaneOrvik: Connected to the sink stream \(capacity 8\)\.\n$)")))
        << caught.str();
}

TEST_F(ModelStateTest, ReportsAfterTheModelIsGoneChangeNothing) {
    const FramePusher::Report callback = model().reportCallback();
    // Made while the model lives, applied after it is gone ...
    std::thread([&] {
        callback(FramePusher::Running{true});
        callback(FramePusher::Message{"late"});
    }).join();
    releaseModel();
    // ... or made after it is gone: the jobs run and find no model.
    std::thread([&] { callback(FramePusher::Pushed{}); }).join();
    platform::dispatch::drainMainQueue();
    EXPECT_TRUE(messages().empty());
}

}  // namespace
}  // namespace orvik::test
