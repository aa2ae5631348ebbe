#pragma once

#include "platform/foundation/error.h"
#include "platform/sysext/os_system_extension_properties.h"

namespace platform::sysext {

class OSSystemExtensionRequest;

enum OSSystemExtensionReplacementAction : long {
    OSSystemExtensionReplacementActionCancel = 0,
    OSSystemExtensionReplacementActionReplace = 1,
};

enum OSSystemExtensionRequestResult : long {
    OSSystemExtensionRequestResultCompleted = 0,
    OSSystemExtensionRequestResultWillCompleteAfterReboot = 1,
};

// What an earlier request for the same extension, which a request waits
// behind, is doing (this platform's own, for tools that say why a request
// waits).
struct OSSystemExtensionEarlierRequest {
    enum class Kind { activation, deactivation };
    enum class Stage {
        inProgress,                 // checking, installing or removing: ends soon
        awaitingReplacementAnswer,  // asks its application whether to replace
        awaitingApproval,           // waits for the user's approval
    };
    Kind kind = Kind::activation;
    Stage stage = Stage::inProgress;
};

// The delegate of a request. Every method is called on the queue that the
// request names, one at a time and in the order the manager reports them;
// the request is passed by reference, valid for the call.
//
// A request ends with exactly one of requestDidFinishWithResult or
// requestDidFailWithError. Before that it may ask actionForReplacingExtension
// (activation, when an extension with the identifier is installed) and report
// requestNeedsUserApproval (first activation of an identifier, unless
// developer mode is on); the request then stays pending until the user
// approves it (orvik-ctl extensions approve ID, or the approval prompt).
class OSSystemExtensionRequestDelegate {
public:
    virtual ~OSSystemExtensionRequestDelegate() = default;

    // existing: the installed extension; replacement: the one in the
    // application's bundle. Cancel ends the request with
    // OSSystemExtensionErrorRequestCanceled and leaves the installed one
    // running; replace stops it and installs the new one.
    virtual OSSystemExtensionReplacementAction actionForReplacingExtension(
        const OSSystemExtensionRequest& request, const OSSystemExtensionProperties& existing,
        const OSSystemExtensionProperties& replacement) = 0;
    virtual void requestNeedsUserApproval(const OSSystemExtensionRequest& request) = 0;
    virtual void requestDidFinishWithResult(const OSSystemExtensionRequest& request,
                                            OSSystemExtensionRequestResult result) = 0;
    virtual void requestDidFailWithError(const OSSystemExtensionRequest& request,
                                         const foundation::Error& error) = 0;
    // Optional (this platform's own): the request waits behind an earlier
    // request for the same extension that is still under way; it goes on
    // once that one ends. Called at most once, before any other callback.
    virtual void requestWaitsForEarlierRequest(const OSSystemExtensionRequest& /*request*/,
                                               const OSSystemExtensionEarlierRequest& /*earlier*/) {
    }
    // Optional; not called by this manager (properties requests are not
    // offered), present so a delegate may declare it.
    virtual void requestFoundProperties(const OSSystemExtensionRequest& /*request*/) {}
};

}  // namespace platform::sysext
