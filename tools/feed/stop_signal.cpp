/*
 * Turns SIGINT, SIGTERM and request() into one shared atomic flag plus one byte written to a
 * non-blocking pipe, and lets waits sleep on that pipe so a stop ends them early. install() must
 * run first: it records the main thread and creates the pipe. Without a pipe, waits still return,
 * but only at their deadline or on a signal.
 */
#include "tools/feed/stop_signal.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

std::atomic<bool> stopRequested{false};
int wakePipe[2] = {-1, -1};
pthread_t mainThread;

void onSignal(int number) {
    // The handler's write can change errno, and the interrupted code may still read it.
    const int savedErrno = errno;
    // Both this and request() use exchange, so the pipe receives at most one byte in total.
    const bool first = !stopRequested.exchange(true);
    if (first && wakePipe[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = ::write(wakePipe[1], &byte, 1);
    }
    // When the forwarded signal reaches the main thread, the handler runs again there: exchange
    // returns true, so nothing is written, and pthread_equal holds, so the signal is not forwarded
    // again.
    if (!pthread_equal(pthread_self(), mainThread)) {
        pthread_kill(mainThread, number);
    }
    errno = savedErrno;
}

}  // namespace

void StopSignal::install() {
    mainThread = pthread_self();
    // On failure both ends become -1, so writes are skipped and ppoll gets no descriptor.
    if (wakePipe[0] < 0 && ::pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        wakePipe[0] = wakePipe[1] = -1;
    }
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocking read must return
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool StopSignal::requested() {
    return stopRequested.load();
}

void StopSignal::request() {
    if (!stopRequested.exchange(true) && wakePipe[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = ::write(wakePipe[1], &byte, 1);
    }
}

bool StopSignal::waitUntil(std::chrono::steady_clock::time_point deadline) {
    // ppoll can return early on a signal or a wake. Each pass re-checks the flag and recomputes
    // the time left.
    for (;;) {
        if (stopRequested.load()) {
            return false;
        }
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds::zero()) {
            return true;
        }
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec timeout{static_cast<time_t>(ns / 1'000'000'000),
                               static_cast<long>(ns % 1'000'000'000)};
        pollfd fd{wakePipe[0], POLLIN, 0};
        // The pipe is never drained: once written, every later wait ends at once.
        ::ppoll(&fd, wakePipe[0] >= 0 ? 1 : 0, &timeout, nullptr);
    }
}

bool StopSignal::waitFor(std::chrono::nanoseconds duration) {
    return waitUntil(std::chrono::steady_clock::now() + duration);
}
