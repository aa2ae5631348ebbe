// Hosts the window's view with a real OrvikModel whose main queue runs on
// Qt's main thread, in private folders (no camera, no extension inside the
// application, no camera-access prompt: access is denied). The pusher's
// reports can be made the way the pusher makes them, from another thread.
#include <QObject>
#include <QPointer>
#include <QQmlContext>
#include <QQmlEngine>
#include <QtQuickTest>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "host-app/access_prompt.h"
#include "host-app/main_queue_notifier.h"
#include "host-app/orvik_model.h"
#include "platform/capture-auth/capture_access_prompt.h"
#include "platform/capture-auth/consent_store.h"
#include "platform/foundation/bundle.h"

namespace {

// Makes the pusher's reports for the model, from a thread of its own.
class PusherReports final : public QObject {
    Q_OBJECT

public:
    // Keeps only the callback the model hands out for reports, taken once here. Setup's cleanup
    // destroys this object before the model.
    explicit PusherReports(OrvikModel& model) : report_(model.reportCallback()) {}

    // Each invokable wraps its argument in pusher events and hands them to send. This lets QML
    // fake the running flag, a text message, or a burst of pushed or skipped frames.
    Q_INVOKABLE void running(bool value) { send({FramePusher::Running{value}}); }
    Q_INVOKABLE void message(const QString& text) {
        send({FramePusher::Message{text.toStdString()}});
    }
    // A count of n makes n identical events, and each is reported on its own. For example,
    // pushed(3) gives three reports and pushed(0) gives none.
    Q_INVOKABLE void pushed(int count) {
        send(std::vector<FramePusher::Event>(count, FramePusher::Pushed{}));
    }
    Q_INVOKABLE void skipped(int count) {
        send(std::vector<FramePusher::Event>(count, FramePusher::Skipped{}));
    }

private:
    // Reports the events from a new thread, the way the pusher does, then joins that thread before
    // returning. The join keeps the by-reference capture of events valid, and the QML call blocks
    // until every report has been made.
    void send(const std::vector<FramePusher::Event>& events) {
        std::thread([&] {
            for (const FramePusher::Event& event : events) {
                report_(event);
            }
        }).join();
    }
    FramePusher::Report report_;
};

namespace capture_auth = platform::capture_auth;

// The camera-access decision stored for this program, and whether the
// platform asks through the window's dialog (as in the application) or has
// no prompt (access denied, nothing stored).
class AccessControls final : public QObject {
    Q_OBJECT

public:
    // The dialog is held through a QPointer, so if the dialog is destroyed first, the pointer
    // reads as null instead of dangling.
    explicit AccessControls(AccessPrompt& prompt) : prompt_(&prompt) {}
    // Clears the process-wide prompt hook, so no later access request calls into a lambda tied to
    // this test's dialog.
    ~AccessControls() override { capture_auth::setCaptureAccessPrompt(nullptr); }

    // Installs or removes the process-wide prompt hook. Passing false clears it, which the class
    // comment says leaves access denied with nothing stored.
    Q_INVOKABLE void usePrompt(bool use) {
        if (!use) {
            capture_auth::setCaptureAccessPrompt(nullptr);
            return;
        }
        // The lambda captures a QPointer copy rather than this, so it stays callable after
        // AccessControls is destroyed. If the dialog is gone, the answer is destroyed without
        // being passed on.
        QPointer<AccessPrompt> prompt = prompt_;
        capture_auth::setCaptureAccessPrompt(
            [prompt](const capture_auth::CaptureAccessPromptRequest&,
                     capture_auth::CaptureAccessAnswer answer) {
                if (prompt) {
                    prompt->ask(std::move(answer));
                }
            });
    }
    // Turns the stored video-access decision for this bundle into a string for QML. notDetermined,
    // and any value outside the three named cases, falls through to "notDetermined".
    Q_INVOKABLE QString status() const {
        switch (store().status(identifier(), capture_auth::AVMediaTypeVideo)) {
            case capture_auth::AVAuthorizationStatus::authorized:
                return QStringLiteral("authorized");
            case capture_auth::AVAuthorizationStatus::denied:
                return QStringLiteral("denied");
            case capture_auth::AVAuthorizationStatus::restricted:
                return QStringLiteral("restricted");
            case capture_auth::AVAuthorizationStatus::notDetermined:
                break;
        }
        return QStringLiteral("notDetermined");
    }
    // Writes notDetermined back to the store, so a later test starts from an undecided state.
    Q_INVOKABLE void reset() const {
        store().setStatus(identifier(), capture_auth::AVMediaTypeVideo,
                          capture_auth::AVAuthorizationStatus::notDetermined);
    }

private:
    QPointer<AccessPrompt> prompt_;
    // Returns a new store object on every call; the class keeps no store of its own.
    static capture_auth::ConsentStore store() { return capture_auth::ConsentStore(); }
    // The key comes from the main bundle, so status and reset both address whatever identifier the
    // process reports for itself.
    static std::string identifier() {
        return platform::foundation::Bundle::mainBundle().bundleIdentifier();
    }
};

class Setup final : public QObject {
    Q_OBJECT

public:
    // Creates one private temporary root per run and points the runtime, config, data and state
    // variables into it, so the model's files stay inside it. mkdtemp fills in the X's of pattern
    // in place, and root_ is set only when it succeeds.
    Setup() {
        char pattern[] = "/tmp/orvik-view-XXXXXX";
        if (::mkdtemp(pattern) != nullptr) {
            root_ = pattern;
        }
        // The App.app/Contents tree gives the model an application folder under the root. The
        // state folder is only named in the environment, not created here.
        for (const char* sub : {"/runtime", "/config", "/data", "/App.app/Contents"}) {
            std::filesystem::create_directories(root_ + sub);
        }
        ::setenv("CMIO_RUNTIME_DIR", (root_ + "/runtime").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (root_ + "/state").c_str(), 1);
    }
    ~Setup() override {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

public slots:
    // Runs once the QML engine exists. It builds the notifier, then the model, then the objects
    // that need the model or the prompt. It exposes four of them as context properties under the
    // names the QML tests use.
    void qmlEngineAvailable(QQmlEngine* engine) {
        notifier_ = std::make_unique<MainQueueNotifier>();
        model_ = std::make_unique<OrvikModel>(root_ + "/App.app", nullptr);
        reports_ = std::make_unique<PusherReports>(*model_);
        prompt_ = std::make_unique<AccessPrompt>(QStringLiteral("Quorvane Camera Orvik"));
        engine->rootContext()->setContextProperty(QStringLiteral("orvikModel"), model_.get());
        engine->rootContext()->setContextProperty(QStringLiteral("pusherReports"), reports_.get());
        engine->rootContext()->setContextProperty(QStringLiteral("accessPrompt"), prompt_.get());
        access_ = std::make_unique<AccessControls>(*prompt_);
        engine->rootContext()->setContextProperty(QStringLiteral("access"), access_.get());
    }
    // Destroys in dependency order: the access controls (which also clear the prompt hook) and the
    // reports go before the model, then the prompt, and the notifier last.
    void cleanupTestCase() {
        access_.reset();
        reports_.reset();
        model_.reset();
        prompt_.reset();
        notifier_.reset();
    }

private:
    // Every path the fixture uses is built by appending to this root.
    std::string root_;
    std::unique_ptr<MainQueueNotifier> notifier_;
    std::unique_ptr<OrvikModel> model_;
    std::unique_ptr<PusherReports> reports_;
    std::unique_ptr<AccessPrompt> prompt_;
    std::unique_ptr<AccessControls> access_;
};

}  // namespace

QUICK_TEST_MAIN_WITH_SETUP(app_view, Setup)

#include "app_view_test.moc"
