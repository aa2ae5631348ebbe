// ProvidersWatch: what turns its fd readable, and what readChanges() makes
// of it, in a runtime folder of the test's own.
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/cmio/client/providers_watch.h"
#include "platform/cmio/wire/runtime_dir.h"

namespace {

using platform::UniqueFD;
using platform::cmio::ProvidersWatch;
using Change = ProvidersWatch::Change;

// Binds a socket at path, as a camera does when it starts.
UniqueFD bindSocket(const std::string& path) {
    UniqueFD fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
}

// What the watch reports once its fd turns readable (generous deadline);
// none when it does not.
Change nextChange(ProvidersWatch& watch) {
    pollfd p{watch.fd(), POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) {
        return Change::none;
    }
    return watch.readChanges();
}

class ProvidersWatchTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/orvik-watch-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = pattern;
        ::setenv("CMIO_RUNTIME_DIR", folder_.c_str(), 1);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
        ::unsetenv("CMIO_RUNTIME_DIR");
    }
    std::string folder_;
};

TEST_F(ProvidersWatchTest, ReportsCamerasComingAndGoingAndTheFolderGoing) {
    platform::OSStatus status = platform::kNoErr;
    auto watch = ProvidersWatch::create(&status);
    ASSERT_TRUE(watch) << status;
    const std::string socket = platform::cmio::wire::providerSocketPath("org.example.Camera");
    UniqueFD bound;
    struct Case {
        const char* what;
        std::function<void()> act;
        Change expected;
    } cases[] = {
        {"a camera's socket appears", [&] { bound = bindSocket(socket); }, Change::changed},
        {"it is renamed away",
         [&] { ::rename(socket.c_str(), (folder_ + "/elsewhere.sock").c_str()); }, Change::changed},
        {"a connection to a camera ends", [] { ProvidersWatch::providerConnectionEnded(); },
         Change::changed},
        {"the runtime folder is removed",
         [&] {
             std::error_code ec;
             std::filesystem::remove_all(folder_, ec);
         },
         Change::folderGone},
    };
    for (const Case& c : cases) {
        c.act();
        EXPECT_EQ(nextChange(*watch), c.expected) << c.what;
    }
}

TEST_F(ProvidersWatchTest, NothingNewReadsAsNone) {
    platform::OSStatus status = platform::kNoErr;
    auto watch = ProvidersWatch::create(&status);
    ASSERT_TRUE(watch) << status;
    EXPECT_EQ(watch->readChanges(), Change::none);
    // A file that is no camera's socket changes nothing the watch looks at
    // once written: its creation does count.
    const std::string other = platform::cmio::wire::providersDirectory() + "/note.txt";
    std::FILE* f = std::fopen(other.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_EQ(nextChange(*watch), Change::changed);
    EXPECT_EQ(watch->readChanges(), Change::none);
}

}  // namespace
