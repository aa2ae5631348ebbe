/*
 * Runs a dispatch::EventLoop on its own named thread and wraps its watch calls with a map keyed by
 * fd. The thread's lambda holds its own shared_ptr to the loop, so the loop lives until run()
 * returns even when the destructor detaches instead of joining. A loop that cannot be created
 * aborts the process.
 */
#include "platform/cmio/wire/io_loop.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace platform::cmio::wire {

namespace {

std::shared_ptr<dispatch::EventLoop> makeLoop(const std::string& name) {
    // No timer slack: the IO thread's sleeps are the camera's latency.
    auto loop = dispatch::EventLoop::create(dispatch::TimerSlack::ignored);
    if (loop == nullptr) {
        // Like a queue, an IO thread that cannot exist is fatal: every user
        // relies on its work running.
        std::fprintf(stderr, "cmio: cannot create the event loop of \"%s\"\n", name.c_str());
        std::abort();
    }
    return loop;
}

}  // namespace

IoLoop::IoLoop(std::string name) : loop_(makeLoop(name)) {
    thread_ = std::thread([loop = loop_, name = std::move(name)] {
        // On Linux pthread_setname_np accepts at most 15 characters plus the terminator, so the
        // name is cut to fit.
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        loop->run();
    });
}

IoLoop::~IoLoop() {
    // Stopping comes first so run() returns. A thread cannot join itself, so on the loop's own
    // thread it is detached instead.
    loop_->requestStop();
    if (isCurrent()) {
        thread_.detach();
    } else if (thread_.joinable()) {
        thread_.join();
    }
}

bool IoLoop::isCurrent() const {
    return std::this_thread::get_id() == thread_.get_id();
}

void IoLoop::post(std::function<void()> work) {
    loop_->post(std::move(work));
}

// m, cv and done live on this stack; waiting for done keeps them alive for as long as the posted
// work uses them.
void IoLoop::sync(const std::function<void()>& work) {
    if (isCurrent()) {
        work();
        return;
    }
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    const bool posted = loop_->post([&] {
        work();
        std::lock_guard lock(m);
        done = true;
        cv.notify_one();
    });
    // If the loop refuses the post, the work never runs and sync returns without it.
    if (!posted) {
        return;  // the loop has stopped
    }
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
}

void IoLoop::watch(int fd, std::uint32_t events, Watcher watcher) {
    // Dropping the old watch first keeps at most one watch per fd. If the loop returns id 0, the
    // fd ends up unwatched and absent from watches_.
    unwatch(fd);
    const auto id = loop_->watch(fd, events, dispatch::WatchMode::persistent, std::move(watcher));
    if (id != 0) {
        watches_[fd] = id;
    }
}

// An fd that is not in watches_ is ignored.
void IoLoop::modify(int fd, std::uint32_t events) {
    const auto it = watches_.find(fd);
    if (it != watches_.end()) {
        loop_->modifyWatch(it->second, events);
    }
}

void IoLoop::unwatch(int fd) {
    const auto it = watches_.find(fd);
    if (it != watches_.end()) {
        loop_->unwatch(it->second);
        watches_.erase(it);
    }
}

}  // namespace platform::cmio::wire
