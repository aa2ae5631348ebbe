// A hostile peer on the manager's socket only loses its own connection.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "platform/media/unique_fd.h"
#include "platform/sysext/extension_manager_control.h"
#include "tests/camera_process/child_process.h"
#include "tests/sysext/manager_fixture.h"

namespace orvik::test {
namespace {

using namespace platform::sysext;
using platform::UniqueFD;

// Returns an empty UniqueFD when connect fails, which the tests check through its boolean test.
// SOCK_SEQPACKET keeps message boundaries, so each send is one whole message to the manager.
UniqueFD connectTo(const std::string& path) {
    UniqueFD fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The size plus one also copies the terminating NUL of the path.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return {};
    }
    return fd;
}

// True when the manager closes the connection (reading ends) within the
// deadline, having sent nothing before.
bool closedWithoutAnswer(int fd) {
    pollfd p{fd, POLLIN, 0};
    // The timeout is in milliseconds (30 s). Zero means it ran out and a negative value is an
    // error; both count as not closed.
    if (::poll(&p, 1, 30000) <= 0) {
        return false;
    }
    char byte;
    // MSG_DONTWAIT keeps recv from blocking. A return of 0 is an orderly close, and ECONNRESET or
    // EPIPE a close with data left unread. A positive count means the manager answered, which
    // counts as failure.
    const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && (errno == ECONNRESET || errno == EPIPE));
}

bool sendText(int fd, const std::string& text) {
    // MSG_NOSIGNAL turns a send on a socket the manager already closed into an EPIPE error instead
    // of a SIGPIPE that would end the test. A partial send counts as failure.
    return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

bool managerAnswers() {
    ExtensionManagerState state;
    return ExtensionManagerControl::list(&state);
}

TEST(HostilePeerTest, MalformedMessagesCloseOnlyThatConnection) {
    ManagerEnvironment env;
    ASSERT_TRUE(managerAnswers());  // starts the manager
    const std::string socket = env.runtimeDirectory() + "/sysextd.sock";
    // Opened before any hostile peer and kept open through every case, so its last answer shows
    // that refusals did not spread to other connections.
    UniqueFD bystander = connectTo(socket);  // a good client that stays
    ASSERT_TRUE(bystander);
    ASSERT_TRUE(sendText(bystander.get(), "{\"type\": \"list\"}"));
    char reply[4096];
    // p is reused at the end for the bystander's second answer. Reading the first reply here
    // leaves nothing pending that could satisfy that later poll.
    pollfd p{bystander.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 30000), 1);
    ASSERT_GT(::recv(bystander.get(), reply, sizeof reply, 0), 0);

    struct Case {
        const char* name;
        std::function<bool(int fd)> send;
    };
    // Each entry sends something the manager must refuse: bytes that are not JSON, JSON of the
    // wrong shape, a type that is missing, unknown or out of place, a message over 70000 bytes,
    // 30000 levels of nesting, and a valid list carrying a descriptor.
    const Case cases[] = {
        {"garbage", [](int fd) { return sendText(fd, std::string("\x01\xff garbage", 10)); }},
        {"not an object", [](int fd) { return sendText(fd, "[1, 2, 3]"); }},
        {"no type", [](int fd) { return sendText(fd, "{\"identifier\": \"a.b\"}"); }},
        {"unknown type", [](int fd) { return sendText(fd, "{\"type\": \"format-disk\"}"); }},
        {"type of the wrong kind", [](int fd) { return sendText(fd, "{\"type\": 7}"); }},
        {"activate without identifier",
         [](int fd) { return sendText(fd, "{\"type\": \"activate\"}"); }},
        {"answer without question",
         [](int fd) {
             // An answer to a replacement question that the manager never asked on this
             // connection.
             return sendText(fd, "{\"type\": \"replacementAction\", \"action\": \"replace\"}");
         }},
        {"oversized",
         [](int fd) {
             // Well-formed JSON made oversized by 70000 bytes of padding, so only its size can be
             // the reason to refuse it.
             return sendText(fd,
                             "{\"type\": \"list\", \"x\": \"" + std::string(70000, 'a') + "\"}");
         }},
        {"deeply nested",
         [](int fd) { return sendText(fd, std::string(30000, '[') + std::string(30000, ']')); }},
        {"an fd attached",
         [](int fd) {
             // The text alone is a valid list request, so the refusal can only come from the
             // descriptor passed with it.
             const char text[] = "{\"type\": \"list\"}";
             iovec iov{const_cast<char*>(text), sizeof text - 1};
             // alignas lets the CMSG macros read the buffer as a cmsghdr. CMSG_SPACE includes the
             // trailing padding that msg_controllen must cover, while cmsg_len uses CMSG_LEN
             // without it.
             alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
             msghdr msg{};
             msg.msg_iov = &iov;
             msg.msg_iovlen = 1;
             msg.msg_control = control;
             msg.msg_controllen = sizeof control;
             cmsghdr* c = CMSG_FIRSTHDR(&msg);
             c->cmsg_level = SOL_SOCKET;
             c->cmsg_type = SCM_RIGHTS;
             c->cmsg_len = CMSG_LEN(sizeof(int));
             // Descriptor 0, the test's own standard input, is passed through SCM_RIGHTS.
             const int passed = 0;
             std::memcpy(CMSG_DATA(c), &passed, sizeof passed);
             return ::sendmsg(fd, &msg, MSG_NOSIGNAL) > 0;
         }},
    };
    // Each case gets a fresh connection. A second list call after every case shows the manager
    // still serves new clients.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UniqueFD fd = connectTo(socket);
        ASSERT_TRUE(fd);
        ASSERT_TRUE(c.send(fd.get()));
        EXPECT_TRUE(closedWithoutAnswer(fd.get()));
        EXPECT_TRUE(managerAnswers());
    }
    // The bystander still gets answers.
    ASSERT_TRUE(sendText(bystander.get(), "{\"type\": \"list\"}"));
    ASSERT_EQ(::poll(&p, 1, 30000), 1);
    EXPECT_GT(::recv(bystander.get(), reply, sizeof reply, 0), 0);
}

// Connections that never say anything are closed after a while, so they
// cannot take up all the room clients have.
TEST(HostilePeerTest, SilentConnectionsCannotLockClientsOut) {
    ManagerEnvironment env;
    ::setenv("ORVIK_SYSEXTD_FIRST_MESSAGE_MS", "300", 1);  // for the manager started next
    // Unset right after the start and before the assertion, so a failed start cannot leave the
    // short limit set for later tests.
    const bool started = managerAnswers();
    ::unsetenv("ORVIK_SYSEXTD_FIRST_MESSAGE_MS");
    ASSERT_TRUE(started);
    const std::string socket = env.runtimeDirectory() + "/sysextd.sock";
    std::vector<UniqueFD> silent;
    // Every connection must succeed, so the manager has to accept all 64 at the same time.
    for (int i = 0; i < 64; ++i) {  // as many as the manager takes
        silent.push_back(connectTo(socket));
        ASSERT_TRUE(silent.back());
    }
    // With the 300 ms limit, each connection must be closed well within poll's 30 s.
    for (const auto& fd : silent) {
        ASSERT_TRUE(closedWithoutAnswer(fd.get()));
    }
    EXPECT_TRUE(managerAnswers());
    // The manager's log is read from under the XDG_STATE_HOME folder that ManagerEnvironment set.
    // The message names the 300 ms limit set above.
    EXPECT_NE(readFile(env.folder() + "/state/orvik/sysext/orvik-sysextd.log")
                  .find("sent nothing for 300 ms"),
              std::string::npos);
}

TEST(HostilePeerTest, AnotherUserIsRefused) {
    if (::getuid() != 0) {
        GTEST_SKIP() << "needs root to connect as another user";
    }
    ManagerEnvironment env;
    ASSERT_TRUE(managerAnswers());
    // Let another user reach the socket, as a misconfigured folder would.
    ASSERT_EQ(::chmod(env.folder().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(env.runtimeDirectory().c_str(), 0755), 0);
    const std::string socket = env.runtimeDirectory() + "/sysextd.sock";
    ASSERT_EQ(::chmod(socket.c_str(), 0777), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // The group is dropped before the user, since after giving up root the process could no
        // longer change its group. Exit codes 3 and 4 tell setup failures apart from a manager
        // that answered (5).
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
            ::_exit(3);
        }
        UniqueFD fd = connectTo(socket);
        if (!fd) {
            ::_exit(4);
        }
        // Whether the send succeeds is ignored; only the close without an answer decides the exit
        // code.
        sendText(fd.get(), "{\"type\": \"list\"}");
        ::_exit(closedWithoutAnswer(fd.get()) ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::chmod(env.runtimeDirectory().c_str(), 0700);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(managerAnswers());
    EXPECT_NE(readFile(env.folder() + "/state/orvik/sysext/orvik-sysextd.log")
                  .find("refused a connection from uid 65534"),
              std::string::npos);
}

}  // namespace
}  // namespace orvik::test
