// Test runner shared by every test executable: fails a test that leaves file
// descriptors open. Threads of platform queues that a test let go may close
// their fds a moment later, so the check allows them a short grace period.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>

#include "tests/support/fd_leak_check.h"

namespace {

class FdLeakListener : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override { before_ = orvik::test::openFds(); }
    void OnTestEnd(const testing::TestInfo& info) override {
        if (std::getenv("ORVIK_NO_FD_CHECK") != nullptr || info.result()->Skipped()) {
            return;
        }
        std::set<int> after = orvik::test::openFds();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::includes(before_.begin(), before_.end(), after.begin(), after.end()) == false &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            after = orvik::test::openFds();
        }
        const std::string leaked = orvik::test::describeNewFds(before_, after);
        if (!leaked.empty()) {
            ADD_FAILURE() << "test leaked file descriptors:" << leaked;
        }
    }
    std::set<int> before_;
};

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new FdLeakListener);
    return RUN_ALL_TESTS();
}
