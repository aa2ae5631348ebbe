/*
 * Sets up the application: Qt's application object and main-queue notifier, the names and icon,
 * the scene graph choice, and a hook that routes the platform's camera-access questions to the
 * AccessPrompt the window shows. exec() hands the model and the prompt to Main.qml as initial
 * properties of its root object, loads it, and runs Qt's loop. Members are destroyed in reverse
 * order of declaration, so engine_ goes before model_ and accessPrompt_. The destructor removes
 * the hook, so the platform stops calling into an application that is going away.
 */
#include "host-app/orvik_app.h"

#include <QPointer>
#include <QUrl>
#include <QVariantMap>

#include "host-app/app_icon.h"
#include "host-app/scene_graph_choice.h"
#include "platform/capture-auth/capture_access_prompt.h"

namespace capture_auth = platform::capture_auth;

OrvikApp::OrvikApp(int& argc, char** argv)
    : application_(argc, argv), accessPrompt_(QStringLiteral("Quorvane Camera Orvik")) {
    QGuiApplication::setApplicationName(QStringLiteral("QuorvaneCameraOrvik"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Quorvane Camera Orvik"));
    QGuiApplication::setDesktopFileName(QStringLiteral(ORVIK_APP_BUNDLE_ID));
    QGuiApplication::setWindowIcon(appIcon());
    chooseSceneGraph();

    // The platform asks on the main queue, which runs on this thread; an
    // answer the window never gives (it closed first) counts as none.
    QPointer<AccessPrompt> prompt(&accessPrompt_);
    // The request itself is not used; only its answer callback is queued on the prompt, where
    // questions asked while the dialog is up share one answer.
    capture_auth::setCaptureAccessPrompt([prompt](const capture_auth::CaptureAccessPromptRequest&,
                                                  capture_auth::CaptureAccessAnswer answer) {
        if (AccessPrompt* shown = prompt.data()) {
            shown->ask(std::move(answer));
        }
    });
}

// The window goes before the model it shows.
OrvikApp::~OrvikApp() {
    capture_auth::setCaptureAccessPrompt(nullptr);
}

OrvikModel& OrvikApp::model() {
    // Made on first use, which is exec() before the window loads, so it exists on the main thread
    // before QML binds to it.
    if (!model_) {
        model_ = std::make_unique<OrvikModel>();
    }
    return *model_;
}

int OrvikApp::exec() {
    // Set before load(), so the root object gets model and accessPrompt at creation rather than
    // after its bindings first run.
    engine_.setInitialProperties({
        {QStringLiteral("model"), QVariant::fromValue(static_cast<QObject*>(&model()))},
        {QStringLiteral("accessPrompt"),
         QVariant::fromValue(static_cast<QObject*>(&accessPrompt_))},
    });
    engine_.load(QUrl(QStringLiteral("qrc:/orvik/qml/Main.qml")));
    // A QML file that fails to load leaves no root object: the program returns 1 without entering
    // Qt's loop.
    if (engine_.rootObjects().isEmpty()) {
        return 1;
    }
    return QGuiApplication::exec();
}
