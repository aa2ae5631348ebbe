#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/event_loop.h"
#include "platform/dispatch/queue.h"

namespace platform::dispatch {

// What every queue of this library shares: an EventLoop that runs its work and
// timers. Timer sources and the virtual clock reach the loop through it.
//
// Thread rules: callable from any thread.
class LoopQueue : public Queue {
public:
    LoopQueue(std::string label, QoS qos, std::shared_ptr<EventLoop> loop);

    const std::string& label() const override { return label_; }
    QoS qos() const override { return qos_; }
    void async(std::function<void()> work) override;
    void sync(const std::function<void()>& work) override;
    bool isCurrent() const override;

    EventLoop& loop() const { return *loop_; }
    // Waits until nothing is waiting or running on the queue; returns whether
    // there was anything (the virtual clock repeats until every queue is calm).
    virtual bool settle();

private:
    const std::string label_;
    const QoS qos_;
    const std::shared_ptr<EventLoop> loop_;
};

}  // namespace platform::dispatch
