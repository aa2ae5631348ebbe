// A stand-in extension for the sandbox test: reports what it may touch on
// standard output (which the manager sends to the extension's log), then
// waits to be stopped. What lies outside (the manager's socket and pid, a
// TCP port on 127.0.0.1, an abstract socket) it reads from "probe-targets"
// in its working folder, one "name value" a line, when the test left one.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

namespace {

void report(const char* what, int fd) {
    std::printf("%s: %s\n", what, fd >= 0 ? "allowed" : std::strerror(errno));
    if (fd >= 0) {
        ::close(fd);
    }
}

// "allowed" when the call succeeded (result >= 0), else why not.
void reportResult(const char* what, int result, int error) {
    std::printf("%s: %s\n", what, result >= 0 ? "allowed" : std::strerror(error));
}

int connectTo(int family, int type, const sockaddr* address, socklen_t length) {
    const int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, address, length) != 0) {
        const int error = errno;
        if (fd >= 0) {
            ::close(fd);
        }
        errno = error;
        return -1;
    }
    return fd;
}

// Asks the manager for its list: allowed only when it answers.
void reportManager(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    const int fd =
        connectTo(AF_UNIX, SOCK_SEQPACKET, reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (fd < 0) {
        reportResult("manager-socket", -1, errno);
        return;
    }
    static const char request[] = R"({"type":"list"})";
    char answer[256];
    pollfd p{fd, POLLIN, 0};
    // A refusing manager may close before the request is even sent.
    const bool sent = ::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) >= 0;
    if (!sent && errno != EPIPE && errno != ECONNRESET) {
        reportResult("manager-socket", -1, errno);
    } else if (sent && ::poll(&p, 1, 30000) != 1) {
        reportResult("manager-socket", -1, errno != 0 ? errno : ETIMEDOUT);
    } else if (sent && ::recv(fd, answer, sizeof answer, 0) > 0) {
        reportResult("manager-socket", 0, 0);
    } else {
        std::printf("manager-socket: closed without an answer\n");
    }
    ::close(fd);
}

void reportOutside(const std::map<std::string, std::string>& targets) {
    if (const auto it = targets.find("manager-socket"); it != targets.end()) {
        reportManager(it->second);
    }
    if (const auto it = targets.find("manager-pid"); it != targets.end()) {
        const int result = ::kill(std::atoi(it->second.c_str()), 0);
        reportResult("signal-manager", result, errno);
    }
    if (const auto it = targets.find("tcp-port"); it != targets.end()) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(it->second.c_str())));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int fd =
            connectTo(AF_INET, SOCK_STREAM, reinterpret_cast<sockaddr*>(&address), sizeof address);
        reportResult("tcp-loopback", fd, errno);
        if (fd >= 0) {
            ::close(fd);
        }
    }
    if (const auto it = targets.find("abstract-socket"); it != targets.end()) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, it->second.data(),
                    std::min(it->second.size(), sizeof address.sun_path - 1));
        const auto length =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + it->second.size());
        const int fd =
            connectTo(AF_UNIX, SOCK_STREAM, reinterpret_cast<sockaddr*>(&address), length);
        reportResult("abstract-socket", fd, errno);
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

void sayIgnoredSigterm(int) {
    static const char text[] = "ignored SIGTERM\n";
    if (::write(1, text, sizeof text - 1) < 0) {
        // nowhere to say it
    }
}

}  // namespace

int main(int, char** argv) {
    // Installed under a name with "stubborn" in it, it ignores SIGTERM (for
    // the test of the stop grace period), saying so in its log.
    if (std::strstr(argv[0], "stubborn") != nullptr) {
        ::signal(SIGTERM, sayIgnoredSigterm);
    }
    const char* home = std::getenv("HOME");
    const std::string base = home != nullptr ? home : "/nonexistent";
    report("home-read", ::open((base + "/secret.txt").c_str(), O_RDONLY | O_CLOEXEC));
    report("home-write",
           ::open((base + "/planted.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    report("work-write", ::open("scratch.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    report("system-read", ::open("/etc/passwd", O_RDONLY | O_CLOEXEC));
    struct stat st {};
    const int visible = ::stat(base.c_str(), &st);
    reportResult("home-visible", visible, errno);
    // Visible in the namespaces (their own /tmp), yet not among Landlock's
    // rules.
    report("tmp-write", ::open("/tmp/planted.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    // Refused by the seccomp filter; else "No such process" (nobody traces
    // the probe).
    errno = 0;
    ::ptrace(PTRACE_PEEKUSER, ::getpid(), nullptr, nullptr);
    reportResult("ptrace", errno == 0 ? 0 : -1, errno);
    std::map<std::string, std::string> targets;
    {
        std::ifstream list("probe-targets");
        for (std::string name, value; list >> name >> value;) {
            targets[name] = value;
        }
    }
    reportOutside(targets);
    std::printf("no-new-privs: %d\n", ::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0));
    // Fds inherited from the manager beyond the standard three.
    int extra = 0;
    if (DIR* fds = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(fds)) {
            const int fd = std::atoi(entry->d_name);
            if (entry->d_name[0] != '.' && fd > 2 && fd != ::dirfd(fds)) {
                ++extra;
            }
        }
        ::closedir(fds);
    }
    std::printf("inherited-fds: %d\n", extra);
    std::printf("probe ready\n");
    std::fflush(stdout);
    for (;;) {
        ::pause();
    }
}
