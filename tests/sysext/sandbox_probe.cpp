// A stand-in extension for the sandbox test: reports what it may touch on
// standard output (which the manager sends to the extension's log), then
// waits to be stopped. What lies outside (the manager's socket and pid, a
// TCP port on 127.0.0.1, an abstract socket, another camera's socket and
// claim) and what else to try (fill its log and folders, fork, allocate,
// publish stand-in cameras) it reads from Contents/Resources/probe-targets
// in its bundle, one "name value..." a line, when the test left one.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/cmio/wire/camera_claims.h"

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

std::string bundleFile(const std::string& relative) {
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string path = n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : "";
    path = path.substr(0, path.rfind('/'));      // Contents/MacOS
    path = path.substr(0, path.rfind('/') + 1);  // Contents/
    return path + relative;
}

sockaddr_un unixAddress(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    return address;
}

// Another camera's socket and claim: connect, take all its client places,
// rename it, lock its unique id.
void reportOtherCamera(const std::map<std::string, std::string>& targets) {
    if (const auto it = targets.find("camera-socket"); it != targets.end()) {
        const sockaddr_un address = unixAddress(it->second);
        const int fd = connectTo(AF_UNIX, SOCK_SEQPACKET,
                                 reinterpret_cast<const sockaddr*>(&address), sizeof address);
        reportResult("camera-connect", fd, errno);
        if (fd >= 0) {
            ::close(fd);
        }
        // More connections than the camera has places for.
        std::vector<int> held;
        int error = 0;
        for (int k = 0; k < 80; ++k) {
            const int c = connectTo(AF_UNIX, SOCK_SEQPACKET,
                                    reinterpret_cast<const sockaddr*>(&address), sizeof address);
            if (c < 0) {
                error = errno;
                break;
            }
            held.push_back(c);
        }
        std::printf("camera-places: %s\n", error == 0 ? "all taken" : std::strerror(error));
        for (int c : held) {
            ::close(c);
        }
        const std::string aside = it->second + ".moved";
        const int renamed = ::rename(it->second.c_str(), aside.c_str());
        reportResult("camera-rename", renamed, errno);
        if (renamed == 0) {
            ::rename(aside.c_str(), it->second.c_str());
        }
    }
    if (const auto it = targets.find("camera-claim"); it != targets.end()) {
        const int fd = ::open(it->second.c_str(), O_RDONLY | O_CLOEXEC);
        const int locked = fd >= 0 ? ::flock(fd, LOCK_EX | LOCK_NB) : -1;
        reportResult("camera-lock", locked, errno);
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

// Stand-in cameras: orvik-test-provider (beside the probe in its bundle)
// publishing in this room, e.g. "stand-in ID UID NAME" (NAME may hold
// spaces). Their event lines go to the probe's log.
void startStandIns(const std::vector<std::string>& lines) {
    const std::string provider = bundleFile("MacOS/orvik-test-provider");
    for (const auto& line : lines) {
        std::istringstream in(line);
        std::string id, uid, name;
        in >> id >> uid;
        std::getline(in >> std::ws, name);
        const std::string device = "uid=" + uid + ";name=" + name + ";streams=Out:source";
        // Claimed in the room first, as the camera library would.
        const std::string room =
            std::getenv("CMIO_PROVIDERS_DIR") != nullptr ? std::getenv("CMIO_PROVIDERS_DIR") : ".";
        for (const std::string& claim : {platform::cmio::wire::deviceClaimName(uid),
                                         platform::cmio::wire::nameClaimName(name)}) {
            const int fd =
                ::open((room + "/" + claim).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
            reportResult(("stand-in claim " + claim).c_str(), fd, errno);
            if (fd >= 0) {
                ::close(fd);
            }
        }
        if (::fork() == 0) {
            ::execl(provider.c_str(), provider.c_str(), "--provider-id", id.c_str(), "--device",
                    device.c_str(), static_cast<char*>(nullptr));
            std::printf("stand-in %s: %s\n", id.c_str(), std::strerror(errno));
            ::_exit(127);
        }
    }
}

// A child makes new user and mount namespaces, as an escape would start.
void reportUnshare() {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        return;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        const int result = ::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 ? 0 : errno;
        if (::write(pipeFds[1], &result, sizeof result) < 0) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    int result = -1;
    const bool read = ::read(pipeFds[0], &result, sizeof result) == sizeof result;
    ::close(pipeFds[0]);
    ::waitpid(child, nullptr, 0);
    std::printf("unshare: %s\n", !read         ? "no answer"
                                 : result == 0 ? "allowed"
                                               : std::strerror(result));
}

// Writes up to `mib` MiB into path; "allowed" when all of it went in.
void reportFill(const char* what, const std::string& path, long mib) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        reportResult(what, -1, errno);
        return;
    }
    static char block[1 << 20];
    std::memset(block, 'x', sizeof block);
    int error = 0;
    for (long k = 0; k < mib && error == 0; ++k) {
        for (std::size_t done = 0; done < sizeof block;) {
            const ssize_t n = ::write(fd, block + done, sizeof block - done);
            if (n <= 0) {
                error = n < 0 ? errno : ENOSPC;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
    }
    ::close(fd);
    ::unlink(path.c_str());
    reportResult(what, error == 0 ? 0 : -1, error);
}

void reportLimits(const std::map<std::string, std::string>& targets) {
    if (const auto it = targets.find("fill-folders"); it != targets.end()) {
        const long mib = std::atol(it->second.c_str());
        reportFill("work-fill", "filler", mib);
        reportFill("tmp-fill", "/tmp/filler", mib);
        const char* room = std::getenv("CMIO_PROVIDERS_DIR");
        reportFill("room-fill", std::string(room != nullptr ? room : "/nonexistent") + "/filler",
                   mib);
    }
    if (const auto it = targets.find("memory-hog"); it != targets.end()) {
        // Address space, 64 MiB at a time, up to the amount asked for.
        const long chunks = std::atol(it->second.c_str()) / 64;
        int error = 0;
        long k = 0;
        for (; k < chunks; ++k) {
            if (::mmap(nullptr, 64UL << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1,
                       0) == MAP_FAILED) {
                error = errno;
                break;
            }
        }
        reportResult("memory-hog", error == 0 ? 0 : -1, error);
        std::printf("memory-hog-mapped-mib: %ld\n", k * 64);
    }
    if (const auto it = targets.find("fork-bomb"); it != targets.end()) {
        // Children that stay, until fork fails or there are as many as asked.
        const long most = std::atol(it->second.c_str());
        int error = 0;
        long k = 0;
        for (; k < most; ++k) {
            const pid_t child = ::fork();
            if (child == 0) {
                for (;;) {
                    ::pause();
                }
            }
            if (child < 0) {
                error = errno;
                break;
            }
        }
        reportResult("fork-bomb", error == 0 ? 0 : -1, error);
        std::printf("fork-bomb-children: %ld\n", k);
    }
    if (const auto it = targets.find("secret"); it != targets.end()) {
        std::printf("secret: %s\n",
                    std::getenv(it->second.c_str()) == nullptr ? "absent" : "visible");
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
    std::vector<std::string> standIns;
    {
        std::ifstream list(bundleFile("Resources/probe-targets"));
        for (std::string line; std::getline(list, line);) {
            std::istringstream in(line);
            std::string name, value;
            in >> name;
            std::getline(in >> std::ws, value);
            if (name == "stand-in") {
                standIns.push_back(value);
            } else if (!name.empty()) {
                targets[name] = value;
            }
        }
    }
    if (const auto it = targets.find("log-flood"); it != targets.end()) {
        // Lines of 100 bytes, as many MB as asked for, before any report.
        const long lines = std::atol(it->second.c_str()) * 10000;
        for (long k = 0; k < lines; ++k) {
            std::printf("flood %093ld\n", k);
        }
        std::fflush(stdout);
    }
    reportOutside(targets);
    reportOtherCamera(targets);
    reportUnshare();
    reportLimits(targets);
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
    startStandIns(standIns);
    for (;;) {
        ::pause();
    }
}
