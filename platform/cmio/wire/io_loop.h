#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/media/unique_fd.h"

namespace platform::cmio::wire {

// One thread with an epoll loop that watches fds and runs posted work.
//
// Thread rules: post() is callable from any thread; watch()/unwatch() only on
// the loop's own thread (post them there). The destructor stops the thread
// (called on the loop's own thread it detaches instead of joining).
class IoLoop {
public:
    // events: EPOLLIN etc.; the callback gets the ready events.
    using Watcher = std::function<void(std::uint32_t events)>;

    explicit IoLoop(std::string name);
    ~IoLoop();
    IoLoop(const IoLoop&) = delete;
    IoLoop& operator=(const IoLoop&) = delete;

    void post(std::function<void()> work);
    bool isCurrent() const;
    // Runs work on the loop and waits for it (inline when on the loop).
    void sync(const std::function<void()>& work);

    void watch(int fd, std::uint32_t events, Watcher watcher);
    void modify(int fd, std::uint32_t events);
    void unwatch(int fd);

private:
    void run();

    std::string name_;
    UniqueFD epoll_;
    UniqueFD wake_;
    std::mutex mutex_;
    std::vector<std::function<void()>> posted_;
    bool stopping_ = false;
    std::map<int, std::shared_ptr<Watcher>> watchers_;  // loop thread only
    std::thread thread_;
};

}  // namespace platform::cmio::wire
