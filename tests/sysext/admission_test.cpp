// Both Unix-socket servers (the camera service and the extension manager)
// admit clients alike: one table of cases runs against each, as real
// processes, with their real client programs (orvik-capture, orvik-ctl).
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/media/unique_fd.h"
#include "platform/sysext/extension_manager_control.h"
#include "tests/camera_process/camera_process.h"
#include "tests/camera_process/child_process.h"
#include "tests/sysext/manager_fixture.h"

namespace orvik::test {
namespace {

using namespace std::chrono_literals;
using platform::UniqueFD;

// One server as a real process in private folders, and its client program.
class Server {
public:
    // One server under test: socketPath is where its clients connect, log and logSize read its log
    // file.
    virtual ~Server() = default;
    virtual std::string socketPath() const = 0;
    // Runs the client program once; empty when it worked, else what it said.
    virtual std::string runClient() = 0;
    virtual std::string log() const = 0;
    virtual std::size_t logSize() const = 0;
};

// Spawns argv with output and error in files named after `scratch`, waits up to 60 s and returns
// "" only for exit code 0 with expectedOutput in the output; an empty expectedOutput is always
// found. Otherwise it returns the program path with its error or output text.
std::string runProgram(const std::vector<std::string>& argv, const std::string& scratch,
                       const std::string& expectedOutput) {
    ChildProcess::Options options;
    options.standardOutput = scratch + ".out";
    options.standardError = scratch + ".err";
    std::string error;
    auto child = ChildProcess::spawn(argv, options, &error);
    if (!child) {
        return error;
    }
    const auto status = child->wait(60s);
    if (!status || !status->exited || status->code != 0) {
        if (!status) {
            // With no status the child is still running, so it is killed before the report.
            child->kill();
        }
        return argv[0] + " failed: " + readFile(options.standardError);
    }
    if (readFile(options.standardOutput).find(expectedOutput) == std::string::npos) {
        return argv[0] + " printed: " + readFile(options.standardOutput);
    }
    return {};
}

// A file that cannot be stat'ed counts as size 0, so a log not yet written reads as empty.
std::size_t fileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
}

class CameraServer final : public Server {
public:
    bool start(std::string* error) {
        // Ready only once the camera service reports its camera; a failure leaves the reason in
        // `error`.
        return camera_.start(error) && camera_.waitForCamera(error).has_value();
    }
    // Returns the last entry readdir yields whose name ends in ".sock"; empty when there is none
    // or the folder cannot be opened, which SetUp rejects.
    std::string socketPath() const override {
        const std::string folder = camera_.runtimeDirectory() + "/providers";
        std::string path;
        if (DIR* dir = ::opendir(folder.c_str())) {
            while (const dirent* entry = ::readdir(dir)) {
                const std::string name = entry->d_name;
                // More than five characters, so a bare ".sock" is not taken.
                if (name.size() > 5 && name.compare(name.size() - 5, 5, ".sock") == 0) {
                    path = folder + "/" + name;
                }
            }
            ::closedir(dir);
        }
        return path;
    }
    std::string runClient() override {
        // Each run gets a numbered scratch name so earlier runs' files are kept; success also
        // needs the expected text in the listing.
        return runProgram({CameraProcess::buildPath("tools/capture/orvik-capture"), "list"},
                          camera_.scratchPath("capture-" + std::to_string(++runs_)), "Quorvane");
    }
    std::string log() const override { return camera_.log(); }
    std::size_t logSize() const override { return fileSize(camera_.scratchPath("extension.log")); }

private:
    CameraProcess camera_;
    int runs_ = 0;
};

class ManagerServer final : public Server {
public:
    // The manager is reached through a list call made while the variable is set; unsetting it
    // right after keeps it from later processes the test starts.
    bool start(std::string* error) {
        // Short, so that the silent connections' end is quick to see.
        ::setenv("ORVIK_SYSEXTD_FIRST_MESSAGE_MS", "500", 1);
        platform::sysext::ExtensionManagerState state;
        platform::foundation::Error failure;
        const bool started = platform::sysext::ExtensionManagerControl::list(&state, &failure);
        *error = failure.localizedDescription;
        ::unsetenv("ORVIK_SYSEXTD_FIRST_MESSAGE_MS");
        return started;
    }
    std::string socketPath() const override { return env_.runtimeDirectory() + "/sysextd.sock"; }
    std::string runClient() override {
        // An empty expected output means only the exit code decides.
        return runProgram({CameraProcess::buildPath("tools/ctl/orvik-ctl"), "extensions", "list"},
                          env_.folder() + "/ctl-" + std::to_string(++runs_), "");
    }
    std::string log() const override { return readFile(logPath()); }
    std::size_t logSize() const override { return fileSize(logPath()); }

private:
    std::string logPath() const { return env_.folder() + "/state/orvik/sysext/orvik-sysextd.log"; }

    ManagerEnvironment env_;
    int runs_ = 0;
};

// name becomes the test name suffix; start returns nullptr and fills error when the server cannot
// be made ready.
struct ServerKind {
    const char* name;
    std::function<std::unique_ptr<Server>(std::string* error)> start;
};

// The parameter table: every test below runs once against each entry.
const ServerKind kServers[] = {
    {"camera service",
     [](std::string* error) -> std::unique_ptr<Server> {
         auto server = std::make_unique<CameraServer>();
         return server->start(error) ? std::move(server) : nullptr;
     }},
    {"extension manager",
     [](std::string* error) -> std::unique_ptr<Server> {
         auto server = std::make_unique<ManagerServer>();
         return server->start(error) ? std::move(server) : nullptr;
     }},
};

// With SOCK_NONBLOCK a connect that cannot finish at once fails and returns an empty descriptor,
// so the flood simply retries that slot next round. The path is copied with its terminating NUL.
UniqueFD connectTo(const std::string& path, int flags = 0) {
    UniqueFD fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | flags, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return {};
    }
    return fd;
}

// True when the server closes the connection within the deadline (having
// perhaps said goodbye first: the camera service tells why).
bool closedByServer(int fd, std::chrono::milliseconds deadline = 30s) {
    // Data the server sends first, such as a goodbye, is read and dropped and the loop waits
    // again; a zero-length read, ECONNRESET or EPIPE means closed. A timeout or poll error gives
    // false.
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && (errno == ECONNRESET || errno == EPIPE))) {
            return true;
        }
    }
}

// Silent connections, reconnected as fast as the server closes them, from a
// thread of the test, until stopped.
class SilentFlood {
public:
    // The thread starts once every other member is set; slots_ holds one descriptor per connection
    // kept open.
    SilentFlood(std::string path, std::size_t connections)
        : path_(std::move(path)), slots_(connections) {
        thread_ = std::thread([this] { run(); });
    }
    ~SilentFlood() { stop(); }
    // The joinable check makes repeated calls, including the destructor's, harmless.
    void stop() {
        stopping_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    std::uint64_t connects() const { return connects_; }
    std::uint64_t closedByServer() const { return closed_; }

private:
    // Each round refills every empty slot, then polls all of them for up to 5 ms; an empty slot is
    // polled as -1, which poll skips. Nothing is ever sent, so a slot turning readable means the
    // server spoke or closed.
    void run() {
        std::vector<pollfd> polled(slots_.size());
        while (!stopping_) {
            for (std::size_t i = 0; i < slots_.size(); ++i) {
                if (!slots_[i]) {
                    slots_[i] = connectTo(path_, SOCK_NONBLOCK);
                    connects_ += slots_[i] ? 1 : 0;
                }
                polled[i] = pollfd{slots_[i] ? slots_[i].get() : -1, POLLIN, 0};
            }
            // A timeout or poll error just starts another round, where the stop flag is checked
            // again.
            if (::poll(polled.data(), polled.size(), 5) <= 0) {
                continue;
            }
            for (std::size_t i = 0; i < slots_.size(); ++i) {
                // Any readable, hung-up or failed slot is dropped and counted as closed, even if
                // the server only sent a message.
                if ((polled[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                    slots_[i].reset();
                    closed_ += 1;
                }
            }
        }
    }

    const std::string path_;
    std::vector<UniqueFD> slots_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> connects_{0};
    std::atomic<std::uint64_t> closed_{0};
    std::thread thread_;
};

class AdmissionTest : public ::testing::TestWithParam<ServerKind> {
protected:
    // A failed ASSERT here ends the test before its body runs.
    void SetUp() override {
        std::string error;
        server_ = GetParam().start(&error);
        ASSERT_TRUE(server_) << error;
        ASSERT_FALSE(server_->socketPath().empty());
    }

    std::unique_ptr<Server> server_;
};

TEST_P(AdmissionTest, SilentConnectionsBeyondThePendingRoomLeaveClientsTheirPlaces) {
    // More silent connections than there are places for clients: a client
    // that speaks still gets in, and every silent one is closed in the end.
    std::vector<UniqueFD> silent;
    // All 100 connects must succeed before any client runs, so the server must accept connections
    // beyond its room for silent ones.
    for (int i = 0; i < 100; ++i) {
        silent.push_back(connectTo(server_->socketPath()));
        ASSERT_TRUE(silent.back()) << i;
    }
    EXPECT_EQ(server_->runClient(), "");
    for (const auto& fd : silent) {
        // Each connection gets up to 30 s to be closed.
        ASSERT_TRUE(closedByServer(fd.get()));
    }
    EXPECT_EQ(server_->runClient(), "");
    const std::string log = server_->log();
    EXPECT_NE(log.find("a newer one needed its room"), std::string::npos) << log;
    EXPECT_NE(log.find("sent nothing for"), std::string::npos) << log;
}

// Runs at least 6 clients and keeps going for at least 4 s while 300 silent slots reconnect.
TEST_P(AdmissionTest, AReconnectingFloodOfSilentConnectionsLocksNobodyOut) {
    const std::size_t logBefore = server_->logSize();
    SilentFlood flood(server_->socketPath(), 300);
    // Clients run one after another while the flood goes on, for several
    // seconds at least.
    const auto floodEnd = std::chrono::steady_clock::now() + 4s;
    int runs = 0;
    while (runs < 6 || std::chrono::steady_clock::now() < floodEnd) {
        EXPECT_EQ(server_->runClient(), "") << "run " << runs;
        runs += 1;
    }
    flood.stop();
    // More closes than slots proves that slots were closed and reconnected at least once.
    EXPECT_GT(flood.closedByServer(), 300u) << "the flood did not reconnect";
    // Once per burst: a few lines a second at most, not one per connection.
    const std::size_t grown = server_->logSize() - logBefore;
    EXPECT_LT(grown, 32u * 1024u) << flood.connects() << " connections made\n" << server_->log();
    EXPECT_EQ(server_->runClient(), "");
}

// Needs root to switch ids; otherwise the test is skipped.
TEST_P(AdmissionTest, APeerOfAnotherUserIsRefused) {
    if (::getuid() != 0) {
        GTEST_SKIP() << "needs root to connect as another user";
    }
    const pid_t child = ::fork();
    // Exit codes 3, 4 and 5 tell which step failed in the child, 0 that the server closed the
    // connection; _exit skips exit handlers and the test's destructors in the forked copy.
    if (child == 0) {
        // The peer's credentials are its effective ids; the file system ids
        // stay root's so that it can reach the socket in its private folder.
        if (::setresgid(0, 65534, 0) != 0 || ::setresuid(0, 65534, 0) != 0) {
            ::_exit(3);
        }
        ::setfsuid(0);
        // The connection is refused by closing it after the peer's credentials are checked, so the
        // connect itself must still work.
        UniqueFD fd = connectTo(server_->socketPath());
        if (!fd) {
            ::_exit(4);
        }
        ::send(fd.get(), "{\"type\": \"list\"}", 16, MSG_NOSIGNAL);
        ::_exit(closedByServer(fd.get()) ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The refused peer must not keep a normal client from getting in afterwards.
    EXPECT_EQ(server_->runClient(), "");
    const std::string log = server_->log();
    EXPECT_NE(log.find("refused a connection from uid 65534"), std::string::npos) << log;
}

// Every name other than "camera service" becomes ExtensionManager.
INSTANTIATE_TEST_SUITE_P(BothServers, AdmissionTest, ::testing::ValuesIn(kServers),
                         [](const ::testing::TestParamInfo<ServerKind>& param) {
                             return std::string(param.param.name) == "camera service"
                                        ? "CameraService"
                                        : "ExtensionManager";
                         });

}  // namespace
}  // namespace orvik::test
