// A stand-in extension for the sandbox test: reports what it may touch on
// standard output (which the manager sends to the extension's log), then
// waits to be stopped.
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void report(const char* what, int fd) {
    std::printf("%s: %s\n", what, fd >= 0 ? "allowed" : std::strerror(errno));
    if (fd >= 0) {
        ::close(fd);
    }
}

}  // namespace

int main() {
    const char* home = std::getenv("HOME");
    const std::string base = home != nullptr ? home : "/nonexistent";
    report("home-read", ::open((base + "/secret.txt").c_str(), O_RDONLY | O_CLOEXEC));
    report("home-write", ::open((base + "/planted.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    report("work-write", ::open("scratch.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    report("system-read", ::open("/etc/passwd", O_RDONLY | O_CLOEXEC));
    std::printf("no-new-privs: %d\n", ::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0));
    std::printf("probe ready\n");
    std::fflush(stdout);
    for (;;) {
        ::pause();
    }
}
