// A stand-in extension for the sandbox test: reports what it may touch on
// standard output (which the manager sends to the extension's log), then
// waits to be stopped.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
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
