#pragma once

#include <QObject>
#include <QPointer>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "host-app/frame_pusher.h"
#include "platform/foundation/error.h"
#include "platform/sysext/os_system_extension_properties.h"
#include "platform/sysext/os_system_extension_request.h"
#include "platform/sysext/os_system_extension_request_delegate.h"

// The host application's one model: the on-screen log, whether frames are
// being pushed, the counts of frames pushed and skipped, and the four
// commands (install, remove, start and stop pushing).
//
// The observed fields are Qt properties with change signals, so the window
// binds to them; assigning a field the value it already has emits nothing.
// `log` only grows, and the counters are never reset.
//
// Thread rules: everything runs on the main thread, the thread that runs the
// platform's main queue (Qt's main thread in the application; a test's own
// thread draining the main queue in the model's tests). The pusher reports on
// its own queue; each report is moved to the main queue and applied there,
// holding the model only weakly. No locks.
class OrvikModel final : public QObject, public platform::sysext::OSSystemExtensionRequestDelegate {
    Q_OBJECT
    Q_PROPERTY(QStringList log READ log NOTIFY logChanged)
    Q_PROPERTY(bool isPushing READ isPushing NOTIFY isPushingChanged)
    Q_PROPERTY(qint64 framesPushed READ framesPushed NOTIFY framesPushedChanged)
    Q_PROPERTY(qint64 framesSkipped READ framesSkipped NOTIFY framesSkippedChanged)

public:
    // `bundlePath` is the application bundle the camera extension is looked
    // for in; by default the bundle this process runs from.
    explicit OrvikModel(QObject* parent = nullptr);
    OrvikModel(std::string bundlePath, QObject* parent);
    ~OrvikModel() override;

    const QStringList& log() const { return log_; }
    bool isPushing() const { return isPushing_; }
    qint64 framesPushed() const { return framesPushed_; }
    qint64 framesSkipped() const { return framesSkipped_; }
    bool activating() const { return activating_; }

    Q_INVOKABLE void startPushing();
    Q_INVOKABLE void stopPushing();
    Q_INVOKABLE void submit(bool activating);

    // The pusher's report callback (kept public for tests that feed reports
    // the way the pusher does, from another thread).
    FramePusher::Report reportCallback() const;

    // The request delegate, called on the main queue (every request names it).
    platform::sysext::OSSystemExtensionReplacementAction actionForReplacingExtension(
        const platform::sysext::OSSystemExtensionRequest& request,
        const platform::sysext::OSSystemExtensionProperties& existing,
        const platform::sysext::OSSystemExtensionProperties& replacement) override;
    void requestNeedsUserApproval(
        const platform::sysext::OSSystemExtensionRequest& request) override;
    void requestDidFinishWithResult(
        const platform::sysext::OSSystemExtensionRequest& request,
        platform::sysext::OSSystemExtensionRequestResult result) override;
    void requestDidFailWithError(const platform::sysext::OSSystemExtensionRequest& request,
                                 const platform::foundation::Error& error) override;

signals:
    void logChanged();
    void isPushingChanged();
    void framesPushedChanged();
    void framesSkippedChanged();

private:
    void say(const std::string& message);
    void apply(const FramePusher::Event& event);
    std::optional<std::string> extensionBundleIdentifier();

    void setIsPushing(bool value);

    QStringList log_;
    bool isPushing_ = false;
    qint64 framesPushed_ = 0;
    qint64 framesSkipped_ = 0;
    bool activating_ = true;
    std::shared_ptr<FramePusher> pusher_;

    const std::string bundlePath_;
    const std::shared_ptr<platform::sysext::OSSystemExtensionRequestDelegate> asDelegate_;
};
