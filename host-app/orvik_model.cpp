#include "host-app/orvik_model.h"

#include <dirent.h>
#include <langinfo.h>
#include <locale.h>
#include <time.h>

#include <utility>
#include <variant>

#include "platform/capture-auth/av_capture_device.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/bundle.h"
#include "platform/log/log.h"
#include "platform/sysext/os_system_extension_manager.h"
#include "platform/sysext/os_system_extension_request.h"

namespace capture_auth = platform::capture_auth;
namespace dispatch = platform::dispatch;
namespace foundation = platform::foundation;
namespace sysext = platform::sysext;

namespace {

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// The current time, date omitted, in the standard time style of the user's
// locale (LC_ALL / LC_TIME / LANG): "03:04:05 PM" in en_US, "15:04:05" in de_DE
// and in the C locale.
std::string localTimeNow() {
    const locale_t userLocale = ::newlocale(LC_TIME_MASK, "", static_cast<locale_t>(nullptr));
    const locale_t used = userLocale != static_cast<locale_t>(nullptr)
                              ? userLocale
                              : ::newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(nullptr));
    const std::time_t now = std::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    char text[64] = {};
    std::size_t length = 0;
    if (used != static_cast<locale_t>(nullptr)) {
        length = ::strftime_l(text, sizeof text, ::nl_langinfo_l(T_FMT, used), &local, used);
        ::freelocale(used);
    }
    if (length == 0) {
        length = std::strftime(text, sizeof text, "%H:%M:%S", &local);
    }
    return std::string(text, length);
}

// The first entry of a folder in the order the system lists it, hidden
// entries (names starting with a dot) left out; nothing when the folder
// cannot be listed or holds nothing else.
std::optional<std::string> firstListedEntry(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        return std::nullopt;
    }
    std::optional<std::string> first;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') {
            first = folder + "/" + entry->d_name;
            break;
        }
    }
    ::closedir(dir);
    return first;
}

}  // namespace

OrvikModel::OrvikModel(QObject* parent)
    : OrvikModel(foundation::Bundle::mainBundle().bundlePath(), parent) {}

OrvikModel::OrvikModel(std::string bundlePath, QObject* parent)
    : QObject(parent),
      bundlePath_(std::move(bundlePath)),
      // Requests hold their delegate weakly; the model belongs to the
      // application, not to a shared_ptr, so it hands out this non-owning one.
      // It expires with the model, and requests then find no delegate.
      asDelegate_(static_cast<sysext::OSSystemExtensionRequestDelegate*>(this),
                  [](sysext::OSSystemExtensionRequestDelegate*) {}) {
    pusher_ = std::make_shared<FramePusher>(reportCallback());
}

// Releasing the model does not stop the pusher first: its queued work holds
// it, and its reports find no model any more.
OrvikModel::~OrvikModel() = default;

FramePusher::Report OrvikModel::reportCallback() const {
    // QPointer is the weak reference: copying it is safe on any thread; it is
    // only looked at on the main thread.
    QPointer<OrvikModel> weak(const_cast<OrvikModel*>(this));
    return [weak](const FramePusher::Event& event) {
        dispatch::mainQueue()->async([weak, event] {
            if (OrvikModel* model = weak.data()) {
                model->apply(event);
            }
        });
    };
}

void OrvikModel::apply(const FramePusher::Event& event) {
    std::visit(Overloaded{
                   [this](const FramePusher::Running& running) { setIsPushing(running.value); },
                   [this](const FramePusher::Message& message) { say(message.text); },
                   [this](const FramePusher::Pushed&) {
                       ++framesPushed_;
                       emit framesPushedChanged();
                   },
                   [this](const FramePusher::Skipped&) {
                       ++framesSkipped_;
                       emit framesSkippedChanged();
                   },
               },
               event);
}

void OrvikModel::setIsPushing(bool value) {
    if (isPushing_ == value) {
        return;
    }
    isPushing_ = value;
    emit isPushingChanged();
}

void OrvikModel::say(const std::string& message) {
    platform::log::nslog("QuorvaneOrvik: %s", message.c_str());
    log_.append(QString::fromStdString(localTimeNow() + "  " + message));
    emit logChanged();
}

void OrvikModel::stopPushing() {
    pusher_->stop();
}

std::optional<std::string> OrvikModel::extensionBundleIdentifier() {
    const std::string folder = bundlePath_ + "/Contents/Library/SystemExtensions";
    if (const std::optional<std::string> first = firstListedEntry(folder)) {
        if (const std::optional<foundation::Bundle> bundle = foundation::Bundle::atPath(*first)) {
            std::string identifier = bundle->bundleIdentifier();
            if (!identifier.empty()) {
                return identifier;
            }
        }
    }
    say("No system extension inside " + folder +
        ". Was the app built with the extension embedded?");
    return std::nullopt;
}

void OrvikModel::startPushing() {
    // The access request is made from a main-queue task, never inside the
    // caller; its answer may come on any thread and only resumes the task on
    // the main queue.
    QPointer<OrvikModel> weak(this);
    dispatch::mainQueue()->async([weak] {
        if (weak.isNull()) {
            return;
        }
        capture_auth::AVCaptureDevice::requestAccessForMediaType(
            capture_auth::AVMediaTypeVideo, [weak](bool granted) {
                dispatch::mainQueue()->async([weak, granted] {
                    OrvikModel* model = weak.data();
                    if (model == nullptr) {
                        return;
                    }
                    if (granted) {
                        model->pusher_->start();
                    } else {
                        model->say(
                            "Camera access denied: allow it in System Settings › Privacy & "
                            "Security › Camera.");
                    }
                });
            });
    });
}

void OrvikModel::submit(bool activating) {
    const std::optional<std::string> identifier = extensionBundleIdentifier();
    if (!identifier) {
        return;
    }
    activating_ = activating;
    const sysext::OSSystemExtensionRequestRef request =
        activating ? sysext::OSSystemExtensionRequest::activationRequestForExtension(
                         *identifier, dispatch::mainQueue())
                   : sysext::OSSystemExtensionRequest::deactivationRequestForExtension(
                         *identifier, dispatch::mainQueue());
    request->setApplicationBundlePath(bundlePath_);
    request->setDelegate(asDelegate_);
    sysext::OSSystemExtensionManager::sharedManager().submitRequest(request);
    say(std::string(activating ? "Activation" : "Deactivation") + " requested for " + *identifier);
}

namespace {

std::string describe(const sysext::OSSystemExtensionProperties& properties) {
    return properties.bundleShortVersion + " (" + properties.bundleVersion + ")";
}

}  // namespace

sysext::OSSystemExtensionReplacementAction OrvikModel::actionForReplacingExtension(
    const sysext::OSSystemExtensionRequest&, const sysext::OSSystemExtensionProperties& existing,
    const sysext::OSSystemExtensionProperties& replacement) {
    const std::string installed = describe(existing);
    const std::string offered = describe(replacement);
    // Equal or not; an older build replaces a newer one just the same.
    if (installed == offered) {
        say("Extension " + installed + " is already installed; keeping it.");
        return sysext::OSSystemExtensionReplacementActionCancel;
    }
    say("Replacing extension " + installed + " with " + offered);
    return sysext::OSSystemExtensionReplacementActionReplace;
}

void OrvikModel::requestNeedsUserApproval(const sysext::OSSystemExtensionRequest&) {
    say("Needs approval: System Settings › General › Login Items & Extensions › "
        "Camera Extensions.");
}

void OrvikModel::requestDidFinishWithResult(const sysext::OSSystemExtensionRequest&,
                                            sysext::OSSystemExtensionRequestResult result) {
    if (result == sysext::OSSystemExtensionRequestResultCompleted) {
        say(activating_ ? "Camera installed." : "Camera removed.");
    } else if (result == sysext::OSSystemExtensionRequestResultWillCompleteAfterReboot) {
        say("Will finish after a reboot.");
    } else {
        say("Finished with result " + std::to_string(static_cast<long>(result)) + ".");
    }
}

void OrvikModel::requestDidFailWithError(const sysext::OSSystemExtensionRequest&,
                                         const foundation::Error& error) {
    say("Request failed: " + error.domain + " " + std::to_string(error.code) + " " +
        error.localizedDescription + ". " +
        "The app must run from /Applications and be signed with your Team ID.");
}
