#include "platform/dispatch/serial_queue.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace platform::dispatch {

namespace {

constexpr std::size_t kThreadNameMax = 15;

void applyQoS(QoS qos) {
    int nice = 0;
    int policy = SCHED_OTHER;
    switch (qos) {
        case QoS::userInteractive:
        case QoS::userInitiated:
        case QoS::defaultQoS:
            break;
        case QoS::utility:
            nice = 5;
            break;
        case QoS::background:
            nice = 10;
            policy = SCHED_BATCH;
            break;
    }
    // Threads inherit policy and nice from their creator, so set both even for
    // the default: a queue made from a background queue's work is not background.
    const sched_param param{};
    pthread_setschedparam(pthread_self(), policy, &param);
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice);
}

[[noreturn]] void fatal(const char* what, const std::string& label) {
    std::fprintf(stderr, "platform::dispatch: cannot create queue \"%s\": %s\n", label.c_str(),
                 what);
    std::abort();
}

}  // namespace

QueueRef Queue::create(std::string label, QoS qos) {
    std::shared_ptr<EventLoop> loop = EventLoop::create(TimerSlack::applied);
    if (loop == nullptr) {
        // Like libdispatch, a queue that cannot exist is fatal: every caller
        // relies on its work running.
        fatal("no epoll or eventfd descriptor", label);
    }
    return std::make_shared<SerialQueue>(std::move(label), qos, std::move(loop));
}

SerialQueue::SerialQueue(std::string label, QoS qos, std::shared_ptr<EventLoop> loop)
    : LoopQueue(std::move(label), qos, loop) {
    try {
        thread_ = std::thread([loop = std::move(loop), name = threadName(this->label()), qos] {
            pthread_setname_np(pthread_self(), name.c_str());
            applyQoS(qos);
            loop->run();
        });
    } catch (const std::system_error& error) {
        fatal(error.what(), this->label());
    }
}

SerialQueue::~SerialQueue() {
    loop().requestStop();
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

std::string SerialQueue::threadName(const std::string& label) {
    if (label.size() <= kThreadNameMax) {
        return label.empty() ? "dispatch" : label;
    }
    // Reverse-DNS labels say the most at their end: keep the last components
    // that fit ("org.example.camera.stream" -> "camera.stream").
    std::size_t dot = label.rfind('.');
    std::string name = dot == std::string::npos ? label : label.substr(dot + 1);
    if (name.empty()) {
        return label.substr(0, kThreadNameMax);
    }
    if (name.size() > kThreadNameMax) {
        return name.substr(0, kThreadNameMax);
    }
    while (dot != std::string::npos && dot > 0) {
        const std::size_t previous = label.rfind('.', dot - 1);
        const std::size_t begin = previous == std::string::npos ? 0 : previous + 1;
        if (label.size() - begin > kThreadNameMax) {
            break;
        }
        name = label.substr(begin);
        dot = previous;
    }
    return name;
}

}  // namespace platform::dispatch
