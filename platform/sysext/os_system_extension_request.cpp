/*
 * Builds activation and deactivation requests and guards the settings a caller may change after
 * creation. The weak delegate and the two bundle paths are read and written only under mutex_.
 * Kind, identifier and queue are fixed at construction and need no lock.
 */
#include "platform/sysext/os_system_extension_request.h"

#include "platform/foundation/bundle.h"

namespace platform::sysext {

OSSystemExtensionRequest::OSSystemExtensionRequest(Kind kind, std::string identifier,
                                                   dispatch::QueueRef queue)
    : kind_(kind), identifier_(std::move(identifier)), queue_(std::move(queue)) {}

OSSystemExtensionRequestRef OSSystemExtensionRequest::activationRequestForExtension(
    std::string identifier, dispatch::QueueRef queue) {
    return std::make_shared<OSSystemExtensionRequest>(Kind::activation, std::move(identifier),
                                                      std::move(queue));
}

OSSystemExtensionRequestRef OSSystemExtensionRequest::deactivationRequestForExtension(
    std::string identifier, dispatch::QueueRef queue) {
    return std::make_shared<OSSystemExtensionRequest>(Kind::deactivation, std::move(identifier),
                                                      std::move(queue));
}

void OSSystemExtensionRequest::setDelegate(
    std::weak_ptr<OSSystemExtensionRequestDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

// Promotes the weak reference while holding the lock, so a delegate that has been released
// meanwhile yields a null pointer rather than a dangling one.
std::shared_ptr<OSSystemExtensionRequestDelegate> OSSystemExtensionRequest::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

void OSSystemExtensionRequest::setApplicationBundlePath(std::string path) {
    std::lock_guard lock(mutex_);
    applicationBundlePath_ = std::move(path);
}

void OSSystemExtensionRequest::setExtensionBundlePath(std::string path) {
    std::lock_guard lock(mutex_);
    extensionBundlePath_ = std::move(path);
}

// Falls back to the main bundle's path only when neither path was set. Once an extension bundle
// path is given, an unset application path stays empty: setExtensionBundlePath("/x/E.bundle")
// alone makes this return "".
std::string OSSystemExtensionRequest::applicationBundlePath() const {
    std::lock_guard lock(mutex_);
    if (applicationBundlePath_.empty() && extensionBundlePath_.empty()) {
        return foundation::Bundle::mainBundle().bundlePath();
    }
    return applicationBundlePath_;
}

std::string OSSystemExtensionRequest::extensionBundlePath() const {
    std::lock_guard lock(mutex_);
    return extensionBundlePath_;
}

}  // namespace platform::sysext
