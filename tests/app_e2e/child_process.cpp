/*
 * Starts helper programs as forked children whose standard output and error share one file, then
 * reads, waits on and ends them. ChildProcess forks and execs in its constructor; isRunning reaps
 * with WNOHANG and sets pid_ to -1 once reaped, and terminate relies on that to act only on a live
 * child. waitForOutput rereads the whole file each round, woken by inotify. runProgram collects a
 * child's standard output through a pipe until EOF. startExtensionManager waits for a ready byte
 * on a FIFO, and endProcessInPidFile ends a process the test did not fork.
 */
#include "tests/app_e2e/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace orvik::test {

namespace {

// The pointers borrow from the strings in args, so args must outlive the result; the trailing
// nullptr ends the list for execvp.
std::vector<char*> argvOf(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    return argv;
}

}  // namespace

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

ChildProcess::ChildProcess(const std::vector<std::string>& args, const std::string& outputPath)
    : outputPath_(outputPath) {
    // O_CLOEXEC keeps this descriptor out of the exec'd program; the dup2 copies on 1 and 2 do not
    // carry the flag. If open fails, the child writes to the test's own output.
    const int out = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<char*> argv = argvOf(args);
    pid_ = ::fork();
    if (pid_ == 0) {
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    if (out >= 0) {
        ::close(out);
    }
}

ChildProcess::~ChildProcess() {
    terminate();
}

bool ChildProcess::isRunning() {
    if (pid_ <= 0) {
        return false;
    }
    int status = 0;
    // A return of pid_ means the child ended and is now reaped; clearing pid_ keeps later kill
    // calls off a reused pid. An error return counts as still running.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

void ChildProcess::terminate() {
    if (!isRunning()) {
        return;
    }
    ::kill(pid_, SIGTERM);
    // A pidfd becomes readable when the process ends, so poll waits up to 10000 ms before SIGKILL;
    // without one, SIGKILL comes at once.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) {
            ::kill(pid_, SIGKILL);
        }
        ::close(pidfd);
    } else {
        ::kill(pid_, SIGKILL);
    }
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

std::string ChildProcess::output() const {
    return readFile(outputPath_);
}

bool ChildProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // If inotify fails, watch is -1 and poll ignores it, so each round simply waits out the cap.
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch >= 0) {
        ::inotify_add_watch(watch, outputPath_.c_str(), IN_MODIFY);
    }
    bool found = false;
    for (;;) {
        if (output().find(text) != std::string::npos) {
            found = true;
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !isRunning()) {
            break;
        }
        // A change of the file wakes us; the short cap only guards a missed one.
        pollfd p{watch, POLLIN, 0};
        // The wait is capped at 200 ms: with 1500 ms left it waits 200, with 120 left it waits
        // 120. Reading until empty drains the events so the next poll does not return at once.
        if (::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 200))) > 0) {
            char buffer[4096];
            while (::read(watch, buffer, sizeof buffer) > 0) {
            }
        }
    }
    if (watch >= 0) {
        ::close(watch);
    }
    return found;
}

int runProgram(const std::vector<std::string>& args, std::string* output) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        return -1;
    }
    std::vector<char*> argv = argvOf(args);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeFds[1], 1);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    // Reading until EOF before waitpid keeps a child with large output from blocking on a full
    // pipe.
    while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (output != nullptr) {
        *output = text;
    }
    // A failed exec gives 127 through _exit; death by a signal gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace orvik::test

namespace orvik::test {

std::unique_ptr<ChildProcess> startExtensionManager(const std::string& folder, std::string* error) {
    const char* build = std::getenv("ORVIK_BUILD_DIR");
    const std::string program =
        std::string(build != nullptr ? build : ".") + "/platform/sysext/orvik-sysextd";
    const std::string fifo = folder + "/sysextd.ready";
    ::unlink(fifo.c_str());
    if (::mkfifo(fifo.c_str(), 0600) != 0) {
        *error = "mkfifo " + fifo + " failed";
        return nullptr;
    }
    // The manager writes one byte to its ready fd once it serves its socket,
    // and closes it (EOF only) when it gives up.
    auto manager = std::make_unique<ChildProcess>(
        std::vector<std::string>{"sh", "-c",
                                 "exec '" + program + "' --ready-fd 3 3>'" + fifo + "'"},
        folder + "/sysextd.log");
    // Opening a FIFO for reading blocks until the child's shell opens it for writing through the
    // 3> redirection.
    const int ready = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    char byte = 0;
    // Up only if one byte arrives within 30 s; EOF makes poll succeed but read return 0.
    const bool up = ready >= 0 && [&] {
        pollfd p{ready, POLLIN, 0};
        return ::poll(&p, 1, 30000) > 0 && ::read(ready, &byte, 1) == 1;
    }();
    if (ready >= 0) {
        ::close(ready);
    }
    ::unlink(fifo.c_str());
    if (!up) {
        *error = "the extension manager did not come up:\n" + manager->output();
        return nullptr;
    }
    return manager;
}

void endProcessInPidFile(const std::string& path) {
    const std::string text = readFile(path);
    const long pid = std::strtol(text.c_str(), nullptr, 10);
    // An empty or unreadable file gives 0 from strtol; skipping values up to 1 keeps kill away
    // from 0 and 1.
    if (pid <= 1) {
        return;
    }
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (pidfd < 0) {
        return;  // gone already
    }
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    pollfd p{pidfd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) {
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        ::poll(&p, 1, 10000);
    }
    ::close(pidfd);
}

}  // namespace orvik::test
