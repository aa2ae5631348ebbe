#pragma once

#include <QGuiApplication>
#include <QQmlApplicationEngine>

#include <memory>

#include "host-app/access_prompt.h"
#include "host-app/main_queue_notifier.h"
#include "host-app/orvik_model.h"

// The application: Qt's application object, the platform's main queue run on
// Qt's main thread, the one OrvikModel and the window showing it.
//
// The model is created once, on the main thread, when the application's state
// is set up (before the window loads), and lives as long as the application.
// The application installs no handlers of its own for closing the window or
// quitting: Qt's lifecycle ends the loop when the last window closes.
class OrvikApp {
public:
    OrvikApp(int& argc, char** argv);
    ~OrvikApp();
    OrvikApp(const OrvikApp&) = delete;
    OrvikApp& operator=(const OrvikApp&) = delete;

    // Shows the window and runs until the application quits; Qt's exit code.
    int exec();

private:
    OrvikModel& model();

    QGuiApplication application_;
    MainQueueNotifier mainQueue_;
    AccessPrompt accessPrompt_;
    std::unique_ptr<OrvikModel> model_;
    QQmlApplicationEngine engine_;
};
