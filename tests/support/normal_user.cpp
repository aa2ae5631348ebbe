#include "tests/support/normal_user.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <map>
#include <set>
#include <vector>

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
            case 125:
                return "could not open the way to the build and source folders";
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

// Whether the normal user may pass through the folder `path`.
bool passable(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return true;  // not there: nothing to open, the test says what is missing
    }
    if (st.st_uid == kNormalUser) {
        return (st.st_mode & S_IXUSR) != 0;
    }
    if (st.st_gid == kNormalUser) {
        return (st.st_mode & S_IXGRP) != 0;
    }
    return (st.st_mode & S_IXOTH) != 0;
}

// A checkout may lie in a folder only root may pass (a 0700 temporary
// folder). Each such folder on the way to what the copy must reach is
// covered, in a mount namespace of the child's own, by a tmpfs the user may
// pass, holding only the folders the way goes on through, bound back in.
// Every path stays the same (builds name their own folders); nothing
// outside the child changes. Planned in the parent: after fork the child
// makes system calls only.
struct Cover {
    std::string folder;
    std::vector<std::string> ways;
};

std::vector<Cover> planCovers(const std::vector<std::string>& targets) {
    // Every folder on a target's way that the user cannot pass, with the
    // folders under it that the targets go through; shallow ones first.
    std::map<std::string, std::set<std::string>> blocked;
    for (const std::string& target : targets) {
        std::string prefix = "/";
        std::size_t at = 1;
        while (at < target.size()) {
            const std::size_t slash = std::min(target.find('/', at), target.size());
            const std::string next = target.substr(0, slash);
            if (!passable(prefix)) {
                blocked[prefix].insert(next);
            }
            prefix = next;
            at = slash + 1;
        }
    }
    std::vector<Cover> covers;
    for (const auto& [folder, ways] : blocked) {
        covers.push_back(Cover{folder, {ways.begin(), ways.end()}});
    }
    std::sort(covers.begin(), covers.end(),
              [](const Cover& a, const Cover& b) { return a.folder.size() < b.folder.size(); });
    return covers;
}

// "/proc/self/fd/<fd>" into `out`, without allocating (after fork).
void fdPath(int fd, char (&out)[32]) {
    static constexpr char kPrefix[] = "/proc/self/fd/";
    std::size_t n = sizeof kPrefix - 1;
    std::memcpy(out, kPrefix, n);
    char digits[12];
    std::size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + fd % 10);
        fd /= 10;
    } while (fd > 0 && count < sizeof digits);
    while (count > 0) {
        out[n++] = digits[--count];
    }
    out[n] = '\0';
}

// In the child, still root. Each way is opened in the child's own mount
// namespace (a bind takes its source from the caller's namespace only) and
// before its folder is covered. False when a step fails.
bool applyCovers(const std::vector<Cover>& covers) {
    if (covers.empty()) {
        return true;
    }
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return false;
    }
    for (const Cover& cover : covers) {
        int kept[16];
        const std::size_t count = std::min(cover.ways.size(), std::size(kept));
        for (std::size_t i = 0; i < count; ++i) {
            kept[i] = ::open(cover.ways[i].c_str(), O_PATH | O_CLOEXEC);
            if (kept[i] < 0) {
                return false;
            }
        }
        if (count < cover.ways.size() ||
            ::mount("tmpfs", cover.folder.c_str(), "tmpfs", 0, "mode=0755") != 0) {
            return false;
        }
        for (std::size_t i = 0; i < count; ++i) {
            char from[32];
            fdPath(kept[i], from);
            if (::mkdir(cover.ways[i].c_str(), 0755) != 0 ||
                ::mount(from, cover.ways[i].c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
                return false;
            }
            ::close(kept[i]);
        }
    }
    return true;
}

// The folders the copy must reach: its own executable's, the build's and
// the source tree's (the tests find their programs and data there).
std::vector<std::string> foldersToReach() {
    std::vector<std::string> folders;
    auto add = [&](const char* path) {
        char resolved[PATH_MAX];
        if (path != nullptr && ::realpath(path, resolved) != nullptr) {
            folders.emplace_back(resolved);
        }
    };
    char self[PATH_MAX];
    if (::realpath("/proc/self/exe", self) != nullptr) {
        std::string folder(self);
        folders.push_back(folder.substr(0, folder.rfind('/')));
    }
    add(std::getenv("ORVIK_BUILD_DIR"));
    add(std::getenv("ORVIK_SOURCE_DIR"));
    return folders;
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
    const std::vector<Cover> covers = planCovers(foldersToReach());
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        if (!applyCovers(covers)) {
            ::_exit(125);
        }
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
