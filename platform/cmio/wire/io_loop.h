#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace platform::cmio::wire {

// One thread with an epoll loop that watches fds and runs posted work.
//
// Thread rules: post() is callable from any thread; watch()/unwatch() only on
// the loop's own thread (post them there). The destructor stops the thread
// after the work already posted; called on the loop's own thread (its last
// owner let go from a callback) it lets the thread finish on its own, which
// is safe because the thread keeps the loop's state alive itself.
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
    struct State;
    static void run(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace platform::cmio::wire
