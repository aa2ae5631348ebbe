/*
 * Checks the journald backend at two levels. The first is the datagram that encode builds, read
 * back by decode, a parser of journald's native protocol. The second is the entries that write
 * sends to a FakeJournal, a datagram socket bound in a fresh temporary directory. Plain values
 * appear as NAME=value lines. A value containing a newline uses the length-prefixed binary form,
 * and an entry too large for one datagram arrives through a sealed memfd, which receive() reads
 * before decode parses it.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "platform/log/journal_backend.h"

namespace platform::log {
namespace {

// Parses journald's native protocol the way journald does; nullopt when the
// datagram is malformed.
std::optional<std::map<std::string, std::string>> decode(const std::string& datagram) {
    std::map<std::string, std::string> fields;
    std::size_t at = 0;
    while (at < datagram.size()) {
        // A field name ends at '=' in the text form or at a newline in the binary form.
        const std::size_t end = datagram.find_first_of("=\n", at);
        if (end == std::string::npos) {
            return std::nullopt;
        }
        const std::string name = datagram.substr(at, end - at);
        if (datagram[end] == '=') {
            const std::size_t newline = datagram.find('\n', end);
            if (newline == std::string::npos) {
                return std::nullopt;
            }
            fields[name] = datagram.substr(end + 1, newline - end - 1);
            at = newline + 1;
        } else {
            // The binary form needs the newline after the name plus 8 length bytes, so its value
            // starts at end + 9.
            if (end + 9 > datagram.size()) {
                return std::nullopt;
            }
            std::uint64_t length = 0;
            // Reads the 8 bytes as a little-endian 64-bit length: the last byte is shifted in
            // first and ends up most significant, so 05 00 00 00 00 00 00 00 gives 5.
            for (int i = 7; i >= 0; --i) {
                length = (length << 8) | static_cast<unsigned char>(datagram[end + 1 + i]);
            }
            const std::size_t value = end + 9;
            // The value must end exactly at a newline, or the datagram is malformed.
            if (value + length + 1 > datagram.size() || datagram[value + length] != '\n') {
                return std::nullopt;
            }
            fields[name] = datagram.substr(value, length);
            at = value + length + 1;
        }
    }
    return fields;
}

TEST(JournalBackend, EncodesFieldsBinarySafe) {
    const Entry entry{"org.quorvane.camera", "stream", Level::error, "two\nlines"};
    const std::string datagram = JournalBackend::encode(entry, "QuorvaneOrvikCamera");
    EXPECT_NE(datagram.find("MESSAGE\n"), std::string::npos) << "newline needs the binary form";
    EXPECT_NE(datagram.find("PRIORITY=3\n"), std::string::npos);
    const auto fields = decode(datagram);
    ASSERT_TRUE(fields.has_value());
    const std::map<std::string, std::string> expected = {
        {"MESSAGE", "two\nlines"},
        {"PRIORITY", "3"},
        {"SYSLOG_IDENTIFIER", "QuorvaneOrvikCamera"},
        {"SUBSYSTEM", "org.quorvane.camera"},
        {"CATEGORY", "stream"}};
    EXPECT_EQ(*fields, expected);

    // The expected priority for each level, in the same order as the levels array below.
    const int priorities[] = {7, 6, 5, 3, 2};
    const Level levels[] = {Level::debug, Level::info, Level::defaultLevel, Level::error,
                            Level::fault};
    for (std::size_t i = 0; i < std::size(levels); ++i) {
        EXPECT_EQ(JournalBackend::priority(levels[i]), priorities[i]);
    }
}

// A socket standing in for journald's, in a private directory.
class FakeJournal {
public:
    FakeJournal() {
        // mkdtemp replaces the XXXXXX and creates the directory. The destructor unlinks the socket
        // and then removes the directory.
        char dir[] = "/tmp/orvik-journal-XXXXXX";
        EXPECT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        path_ = dir_ + "/socket";
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copying at most sizeof sun_path - 1 bytes leaves the last byte of the zeroed address as
        // the terminator.
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        // Raises the receive buffer to 4 MiB (4 << 20), so sent entries can wait in the queue
        // until receive() is called.
        const int big = 4 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    }
    ~FakeJournal() {
        close(fd_);
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    const std::string& path() const { return path_; }

    // The next entry: the datagram itself, or the memfd that came with an
    // empty one.
    std::string receive() {
        // 256 KiB holds any datagram these tests expect; an entry too large for a datagram arrives
        // instead as an empty datagram that carries a file descriptor.
        std::string buffer(256 * 1024, '\0');
        iovec io{buffer.data(), buffer.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        // MSG_DONTWAIT returns at once, so a missing entry yields the marker text instead of
        // hanging the test. MSG_CMSG_CLOEXEC marks any passed descriptor close-on-exec.
        const ssize_t n = recvmsg(fd_, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0) {
            return "<nothing received>";
        }
        buffer.resize(static_cast<std::size_t>(n));
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
             header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
                int fd = -1;
                std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
                // The memfd's content replaces the empty datagram. The descriptor is closed here
                // because receive() received it and owns it.
                buffer = readSealedMemfd(fd);
                close(fd);
            }
        }
        return buffer;
    }

private:
    static std::string readSealedMemfd(int fd) {
        const int seals = fcntl(fd, F_GET_SEALS);
        // The shrink, grow and write seals must all be set; if any is missing the marker text is
        // returned, and decode rejects it.
        if (seals < 0 || (seals & (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE)) !=
                             (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE)) {
            return "<unsealed memfd>";
        }
        struct stat st {};
        fstat(fd, &st);
        std::string content(static_cast<std::size_t>(st.st_size), '\0');
        // Reads the whole file from offset 0 with pread; anything short of st_size bytes yields
        // the marker text.
        if (pread(fd, content.data(), content.size(), 0) != st.st_size) {
            return "<short read>";
        }
        return content;
    }

    std::string dir_;
    std::string path_;
    int fd_ = -1;
};

TEST(JournalBackend, SendsEntriesToTheJournalSocket) {
    FakeJournal journal;
    JournalBackend backend(journal.path());
    ASSERT_TRUE(backend.isValid());

    backend.write(Entry{"org.quorvane.camera", "device", Level::info, "started"});
    auto fields = decode(journal.receive());
    ASSERT_TRUE(fields.has_value());
    EXPECT_EQ((*fields)["MESSAGE"], "started");
    EXPECT_EQ((*fields)["PRIORITY"], "6");
    EXPECT_EQ((*fields)["SUBSYSTEM"], "org.quorvane.camera");
    EXPECT_EQ((*fields)["CATEGORY"], "device");
    // A backend made from a path alone reports log_tests as its identifier.
    EXPECT_EQ((*fields)["SYSLOG_IDENTIFIER"], "log_tests");

    // Larger than any datagram the socket takes: it travels in a sealed memfd.
    const std::string huge(1 << 20, 'y');
    backend.write(Entry{"org.quorvane.camera", "device", Level::fault, huge});
    fields = decode(journal.receive());
    ASSERT_TRUE(fields.has_value());
    EXPECT_EQ((*fields)["MESSAGE"], huge);
    EXPECT_EQ((*fields)["PRIORITY"], "2");
}

}  // namespace
}  // namespace platform::log
