#include "tools/capture/camera_caller.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/media/unique_fd.h"

namespace orvik::capture {

struct CameraCaller::Shared {
    std::mutex mutex;
    std::condition_variable wake;
    std::function<void()> next;  // the call to make; empty when none waits
    bool done = false;           // the last call returned
    bool quit = false;
    // Readable once a call returned, so the asking thread can wait for that
    // and for a stop in one poll(2).
    platform::UniqueFD doneFd{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};

    void run() {
        for (;;) {
            std::function<void()> call;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [&] { return next || quit; });
                if (!next) {
                    return;
                }
                call = std::move(next);
                next = nullptr;
            }
            call();
            call = nullptr;  // what it owns goes before the asker learns it returned
            {
                std::lock_guard lock(mutex);
                done = true;
            }
            wake.notify_all();
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = ::write(doneFd.get(), &one, sizeof one);
        }
    }
};

CameraCaller::CameraCaller(Wakeup& wakeup) : wakeup_(wakeup), shared_(std::make_shared<Shared>()) {}

CameraCaller::~CameraCaller() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->quit = true;
    }
    shared_->wake.notify_one();
}

bool CameraCaller::call(std::function<void()> call) {
    if (wakeup_.stopRequested() || leftCallBehind_) {
        return false;
    }
    if (!shared_->doneFd) {
        call();  // no way to wait for both: at least the call is made
        return true;
    }
    if (!started_) {
        std::thread([shared = shared_] {
            ::pthread_setname_np(::pthread_self(), "camera-call");
            shared->run();
        }).detach();
        started_ = true;
    }
    {
        std::lock_guard lock(shared_->mutex);
        shared_->done = false;
        shared_->next = std::move(call);
    }
    shared_->wake.notify_one();

    for (;;) {
        // A negative descriptor (no stop descriptor) is left out by poll.
        pollfd fds[2] = {{shared_->doneFd.get(), POLLIN, 0}, {wakeup_.stopFd(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
            // Cannot happen with these descriptors; wait for the call alone.
            std::unique_lock lock(shared_->mutex);
            shared_->wake.wait(lock, [&] { return shared_->done; });
            return true;
        }
        bool done = false;
        {
            std::lock_guard lock(shared_->mutex);
            done = shared_->done;
        }
        if (done) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t taken =
                ::read(shared_->doneFd.get(), &count, sizeof count);
            return true;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            break;
        }
    }
    leftCallBehind_ = true;
    return false;
}

}  // namespace orvik::capture
