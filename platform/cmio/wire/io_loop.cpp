#include "platform/cmio/wire/io_loop.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "platform/media/unique_fd.h"

namespace platform::cmio::wire {

// Everything the loop's thread touches; shared by the IoLoop and its thread,
// so the thread never outlives what it uses.
struct IoLoop::State {
    std::string name;
    UniqueFD epoll{::epoll_create1(EPOLL_CLOEXEC)};
    UniqueFD wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    std::mutex mutex;
    std::vector<std::function<void()>> posted;
    bool stopping = false;
    std::map<int, std::shared_ptr<Watcher>> watchers;  // loop thread only
    std::thread::id threadID;

    void wakeUp() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake.get(), &one, sizeof one);
    }
};

IoLoop::IoLoop(std::string name) : state_(std::make_shared<State>()) {
    state_->name = std::move(name);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = state_->wake.get();
    ::epoll_ctl(state_->epoll.get(), EPOLL_CTL_ADD, state_->wake.get(), &ev);
    std::shared_ptr<State> state = state_;
    thread_ = std::thread([state] { run(state); });
    state_->threadID = thread_.get_id();
}

IoLoop::~IoLoop() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wakeUp();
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
    {
        std::lock_guard lock(state_->mutex);
        state_->posted.push_back(std::move(work));
    }
    state_->wakeUp();
}

void IoLoop::sync(const std::function<void()>& work) {
    if (isCurrent()) {
        work();
        return;
    }
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    post([&] {
        work();
        std::lock_guard lock(m);
        done = true;
        cv.notify_one();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
}

void IoLoop::watch(int fd, std::uint32_t events, Watcher watcher) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    state_->watchers[fd] = std::make_shared<Watcher>(std::move(watcher));
    ::epoll_ctl(state_->epoll.get(), EPOLL_CTL_ADD, fd, &ev);
}

void IoLoop::modify(int fd, std::uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    ::epoll_ctl(state_->epoll.get(), EPOLL_CTL_MOD, fd, &ev);
}

void IoLoop::unwatch(int fd) {
    if (state_->watchers.erase(fd) != 0) {
        ::epoll_ctl(state_->epoll.get(), EPOLL_CTL_DEL, fd, nullptr);
    }
}

void IoLoop::run(const std::shared_ptr<State>& state) {
    pthread_setname_np(pthread_self(), state->name.substr(0, 15).c_str());
    epoll_event events[32];
    for (;;) {
        const int n = ::epoll_wait(state->epoll.get(), events, 32, -1);
        if (n < 0 && errno != EINTR) {
            return;
        }
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == state->wake.get()) {
                std::uint64_t count;
                [[maybe_unused]] const ssize_t r = ::read(state->wake.get(), &count, sizeof count);
                continue;
            }
            const auto it = state->watchers.find(fd);
            if (it != state->watchers.end()) {
                const std::shared_ptr<Watcher> watcher = it->second;  // may unwatch itself
                (*watcher)(events[i].events);
            }
        }
        for (;;) {
            std::vector<std::function<void()>> work;
            {
                std::lock_guard lock(state->mutex);
                work.swap(state->posted);
                if (work.empty()) {
                    if (state->stopping) {
                        // Watchers may hold the loop's last owners; let them
                        // go here, on the loop's own thread.
                        state->watchers.clear();
                        return;
                    }
                    break;
                }
            }
            for (auto& item : work) {
                item();
            }
        }
    }
}

}  // namespace platform::cmio::wire
