#include "platform/capture-auth/av_capture_device.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/capture-auth/consent_store.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/bundle.h"
#include "platform/log/log.h"

namespace platform::capture_auth {

namespace {

const log::Logger logger("org.quorvane.capture-auth", "access");

using Completion = std::function<void(bool)>;

// The answer a request gets.
enum class Access { granted, denied };
// Whether the consent store keeps a decision for the next request: it does
// when the user made one, not when access is denied for want of an answer.
enum class Remember { yes, no };

// Requests that wait for the prompt's answer, per media type, and the
// registered prompt.
struct AccessState {
    std::mutex mutex;
    CaptureAccessPrompt prompt;
    std::map<AVMediaType, std::vector<Completion>> waiting;
};

AccessState& state() {
    static AccessState* s = new AccessState;  // lives for the process (used by late answers)
    return *s;
}

const dispatch::QueueRef& completionQueue() {
    static const dispatch::QueueRef queue = dispatch::Queue::create("org.quorvane.capture-auth");
    return queue;
}

std::string applicationIdentifier() {
    return foundation::Bundle::mainBundle().bundleIdentifier();
}

std::string applicationName() {
    const auto& bundle = foundation::Bundle::mainBundle();
    return bundle.infoValue("CFBundleDisplayName")
        .value_or(bundle.infoValue("CFBundleName")
                      .value_or(bundle.infoValue("CFBundleExecutable").value_or("")));
}

void complete(Completion handler, Access access) {
    const bool granted = access == Access::granted;
    completionQueue()->async([handler = std::move(handler), granted] { handler(granted); });
}

// Ends every request waiting on mediaType with `access`; stores it as the
// decision when asked to.
void resolve(AVMediaType mediaType, Access access, Remember remember) {
    if (remember == Remember::yes) {
        foundation::Error error;
        const auto decision = access == Access::granted ? AVAuthorizationStatus::authorized
                                                        : AVAuthorizationStatus::denied;
        if (!ConsentStore().setStatus(applicationIdentifier(), mediaType, decision, &error)) {
            logger.error("cannot store the camera-access decision: %s",
                         error.localizedDescription.c_str());
        }
    }
    std::vector<Completion> handlers;
    {
        std::lock_guard lock(state().mutex);
        handlers = std::move(state().waiting[mediaType]);
        state().waiting.erase(mediaType);
    }
    for (auto& handler : handlers) {
        complete(std::move(handler), access);
    }
}

// The answer given to a prompt: the first call counts; dropped uncalled, it
// denies without storing.
class PromptAnswer {
public:
    explicit PromptAnswer(AVMediaType mediaType) : mediaType_(mediaType) {}
    ~PromptAnswer() {
        if (!answered_.exchange(true)) {
            logger.error("the camera-access prompt gave no answer; access is denied this time");
            resolve(mediaType_, Access::denied, Remember::no);
        }
    }
    PromptAnswer(const PromptAnswer&) = delete;
    PromptAnswer& operator=(const PromptAnswer&) = delete;

    void answer(bool granted) {
        if (!answered_.exchange(true)) {
            resolve(mediaType_, granted ? Access::granted : Access::denied, Remember::yes);
        }
    }

private:
    AVMediaType mediaType_;
    std::atomic<bool> answered_{false};
};

}  // namespace

AVAuthorizationStatus AVCaptureDevice::authorizationStatusForMediaType(AVMediaType mediaType) {
    foundation::Error error;
    const auto status = ConsentStore().status(applicationIdentifier(), mediaType, &error);
    if (!error.domain.empty()) {  // set only on a failure
        logger.error("%s", error.localizedDescription.c_str());
    }
    return status;
}

void AVCaptureDevice::requestAccessForMediaType(AVMediaType mediaType,
                                                std::function<void(bool)> completionHandler) {
    if (!completionHandler) {
        completionHandler = [](bool) {};
    }
    const std::string identifier = applicationIdentifier();
    switch (authorizationStatusForMediaType(mediaType)) {
        case AVAuthorizationStatus::authorized:
            complete(std::move(completionHandler), Access::granted);
            return;
        case AVAuthorizationStatus::denied:
        case AVAuthorizationStatus::restricted:
            complete(std::move(completionHandler), Access::denied);
            return;
        case AVAuthorizationStatus::notDetermined:
            break;
    }
    CaptureAccessPrompt prompt;
    {
        std::lock_guard lock(state().mutex);
        auto& waiting = state().waiting[mediaType];
        waiting.push_back(std::move(completionHandler));
        if (waiting.size() > 1) {
            return;  // a prompt is showing already; its answer serves this one too
        }
        prompt = state().prompt;
    }
    if (!prompt) {
        logger.error(
            "camera access for %s is not decided and the application shows no prompt; "
            "grant it with: orvik-ctl camera-access grant %s",
            identifier.c_str(), identifier.c_str());
        resolve(mediaType, Access::denied, Remember::no);
        return;
    }
    CaptureAccessPromptRequest request{identifier, applicationName(), mediaType};
    auto answer = std::make_shared<PromptAnswer>(mediaType);
    dispatch::mainQueue()->async(
        [prompt = std::move(prompt), request = std::move(request), answer]() mutable {
            prompt(request, [answer](bool granted) { answer->answer(granted); });
        });
}

void setCaptureAccessPrompt(CaptureAccessPrompt prompt) {
    std::lock_guard lock(state().mutex);
    state().prompt = std::move(prompt);
}

}  // namespace platform::capture_auth
