#include "platform/cmio/wire/io_loop.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>

namespace platform::cmio::wire {

IoLoop::IoLoop(std::string name)
    : name_(std::move(name)),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_.get();
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev);
    thread_ = std::thread([this] { run(); });
}

IoLoop::~IoLoop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
    if (isCurrent()) {
        thread_.detach();
    } else if (thread_.joinable()) {
        thread_.join();
    }
}

bool IoLoop::isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

void IoLoop::post(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        posted_.push_back(std::move(work));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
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
    watchers_[fd] = std::make_shared<Watcher>(std::move(watcher));
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev);
}

void IoLoop::modify(int fd, std::uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &ev);
}

void IoLoop::unwatch(int fd) {
    if (watchers_.erase(fd) != 0) {
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
    }
}

void IoLoop::run() {
    pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
    epoll_event events[32];
    for (;;) {
        const int n = ::epoll_wait(epoll_.get(), events, 32, -1);
        if (n < 0 && errno != EINTR) {
            return;
        }
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == wake_.get()) {
                std::uint64_t count;
                [[maybe_unused]] const ssize_t r = ::read(wake_.get(), &count, sizeof count);
                continue;
            }
            const auto it = watchers_.find(fd);
            if (it != watchers_.end()) {
                const std::shared_ptr<Watcher> watcher = it->second;  // may unwatch itself
                (*watcher)(events[i].events);
            }
        }
        for (;;) {
            std::vector<std::function<void()>> work;
            {
                std::lock_guard lock(mutex_);
                work.swap(posted_);
                if (work.empty()) {
                    if (stopping_) {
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
