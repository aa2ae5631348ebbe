#include "host-app/main_queue_notifier.h"

#include "platform/dispatch/queue.h"

namespace dispatch = platform::dispatch;

MainQueueNotifier::MainQueueNotifier(QObject* parent)
    : QObject(parent), notifier_(dispatch::mainQueueWakeupFd(), QSocketNotifier::Read) {
    // Level-triggered: while anything is still due after a drain (work that
    // queued more work), the fd stays readable and Qt calls again.
    connect(&notifier_, &QSocketNotifier::activated, this, &MainQueueNotifier::drain);
}

void MainQueueNotifier::drain() {
    dispatch::drainMainQueue();
}
