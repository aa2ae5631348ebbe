#pragma once

#include <QObject>
#include <QSocketNotifier>

// Runs the platform's main queue on Qt's main thread.
//
// The main queue's wake-up fd turns readable whenever work or a timer of the
// main queue is due; a QSocketNotifier watches it from Qt's event loop and
// drains the queue then. Nothing polls: an idle application sleeps in Qt's
// event loop until either Qt or the main queue has something to do.
//
// Thread rules: made, used and destroyed on Qt's main thread, which thereby
// becomes "the main thread" of the platform (the thread that runs the main
// queue).
class MainQueueNotifier final : public QObject {
    Q_OBJECT

public:
    explicit MainQueueNotifier(QObject* parent = nullptr);

private:
    void drain();

    QSocketNotifier notifier_;
};
