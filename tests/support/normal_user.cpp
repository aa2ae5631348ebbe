#include "tests/support/normal_user.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace orvik::test {

namespace {

std::string describe(int status) {
    if (WIFEXITED(status)) {
        switch (WEXITSTATUS(status)) {
            case 0:
                return "passed";
            case 126:
                return "could not become the user";
            case 127:
                return "could not run the test executable again";
            default:
                return "exit code " + std::to_string(WEXITSTATUS(status));
        }
    }
    if (WIFSIGNALED(status)) {
        return std::string("killed by signal ") + ::strsignal(WTERMSIG(status));
    }
    return "status " + std::to_string(status);
}

// GTEST_SKIP returns from a function that returns nothing.
void skipped() {
    GTEST_SKIP() << "skipped as uid " << kNormalUser << " (its output is above)";
}

}  // namespace

bool rerunAsNormalUser(std::optional<rlim_t> processLimit) {
    if (::getuid() != 0) {
        return false;
    }
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    if (test == nullptr) {
        ADD_FAILURE() << "no test runs: nothing to run again as uid " << kNormalUser;
        return true;
    }
    const std::string filter =
        std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    // The copy's report, so that a test it skipped is not taken for passed.
    std::string report = "/tmp/orvik-normal-user-XXXXXX";
    const int reportFd = ::mkstemp(report.data());
    if (reportFd < 0 || ::fchown(reportFd, kNormalUser, kNormalUser) != 0) {
        ADD_FAILURE() << "cannot make a report file for uid " << kNormalUser << ": "
                      << std::strerror(errno);
        if (reportFd >= 0) {
            ::close(reportFd);
            ::unlink(report.c_str());
        }
        return true;
    }
    ::close(reportFd);
    const std::string output = "--gtest_output=json:" + report;
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        if (processLimit) {
            const rlimit limit{*processLimit, *processLimit};
            if (::setrlimit(RLIMIT_NPROC, &limit) != 0) {
                ::_exit(126);
            }
        }
        if (::setgroups(0, nullptr) != 0 ||
            ::setresgid(kNormalUser, kNormalUser, kNormalUser) != 0 ||
            ::setresuid(kNormalUser, kNormalUser, kNormalUser) != 0) {
            ::_exit(126);
        }
        ::execl("/proc/self/exe", program_invocation_name, filter.c_str(), output.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (child < 0) {
        ADD_FAILURE() << "cannot fork: " << std::strerror(errno);
        ::unlink(report.c_str());
        return true;
    }
    int status = 0;
    pid_t waited = 0;
    do {
        waited = ::waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);
    EXPECT_EQ(waited, child) << std::strerror(errno);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "as uid " << kNormalUser << ": " << describe(status);
    std::ifstream in(report);
    std::ostringstream text;
    text << in.rdbuf();
    const std::string json = text.str();
    ::unlink(report.c_str());
    if (json.find("\"result\": \"SKIPPED\"") != std::string::npos) {
        skipped();
    }
    return true;
}

}  // namespace orvik::test
