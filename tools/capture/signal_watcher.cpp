/*
 * Watches SIGTERM, and SIGINT unless it was inherited as ignored, through a signalfd read on a
 * thread of its own, and hands each signal number to the callback there. The constructor blocks
 * the signals before making the descriptors and only then starts the thread; the destructor writes
 * to an eventfd so the poll loop returns and the thread can be joined. When any setup step fails,
 * no thread starts and isValid reports false.
 */
#include "tools/capture/signal_watcher.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace orvik::capture {

SignalWatcher::SignalWatcher(std::function<void(int)> onSignal) : onSignal_(std::move(onSignal)) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    struct sigaction interrupt {};
    // A null new action only reads the current one; if even that read fails, SIGINT is watched.
    if (::sigaction(SIGINT, nullptr, &interrupt) != 0 || interrupt.sa_handler != SIG_IGN) {
        sigaddset(&signals, SIGINT);
    }
    if (pthread_sigmask(SIG_BLOCK, &signals, &previousMask_) != 0) {
        return;
    }
    // A signalfd only receives signals that are blocked, which is why the mask is set first.
    signalFd_.reset(::signalfd(-1, &signals, SFD_CLOEXEC));
    stopFd_.reset(::eventfd(0, EFD_CLOEXEC));
    if (!signalFd_ || !stopFd_) {
        // Puts back the earlier mask so the signals keep their default action, as isValid
        // promises.
        pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
        return;
    }
    thread_ = std::thread([this] { run(); });
}

SignalWatcher::~SignalWatcher() {
    if (!thread_.joinable()) {
        return;
    }
    const std::uint64_t one = 1;
    if (::write(stopFd_.get(), &one, sizeof one) == sizeof one) {
        thread_.join();
    } else {
        thread_.detach();  // cannot happen with an eventfd; never block the exit on it
    }
}

void SignalWatcher::run() {
    for (;;) {
        pollfd fds[2] = {{signalFd_.get(), POLLIN, 0}, {stopFd_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            return;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            signalfd_siginfo info{};
            if (::read(signalFd_.get(), &info, sizeof info) == sizeof info) {
                onSignal_(static_cast<int>(info.ssi_signo));
            }
        }
    }
}

}  // namespace orvik::capture
