#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/sysext/os_system_extension_request_delegate.h"

namespace platform::sysext {

class OSSystemExtensionRequest;
using OSSystemExtensionRequestRef = std::shared_ptr<OSSystemExtensionRequest>;

// One activation or deactivation of a system extension, by bundle identifier.
// Create it, set its delegate, hand it to
// OSSystemExtensionManager::sharedManager().submitRequest(). The delegate's
// callbacks run on `queue` (the host application passes the main queue).
//
// Activation looks for the extension bundle with the identifier in
// Contents/Library/SystemExtensions of the application bundle: by default the
// bundle of the running program (foundation::Bundle::mainBundle()); tools and
// tests may name another one, or the extension bundle itself.
//
// The delegate is held weakly, like the platform's: a delegate that is gone
// when a callback is due misses it (the request still runs to its end). An
// owner that does not use shared_ptr can pass one with a no-op deleter, if it
// outlives every request.
//
// A request is submitted once; a second submitRequest of the same request
// fails it with OSSystemExtensionErrorUnknown.
//
// Thread rules: callable from any thread.
class OSSystemExtensionRequest {
public:
    enum class Kind { activation, deactivation };

    static OSSystemExtensionRequestRef activationRequestForExtension(std::string identifier,
                                                                     dispatch::QueueRef queue);
    static OSSystemExtensionRequestRef deactivationRequestForExtension(std::string identifier,
                                                                       dispatch::QueueRef queue);

    const std::string& identifier() const { return identifier_; }
    Kind kind() const { return kind_; }
    const dispatch::QueueRef& queue() const { return queue_; }

    void setDelegate(std::weak_ptr<OSSystemExtensionRequestDelegate> delegate);
    std::shared_ptr<OSSystemExtensionRequestDelegate> delegate() const;

    // Activation only: the application bundle to search (default: the main
    // bundle's path), or, with setExtensionBundlePath, the extension bundle
    // itself (its identifier must still be the request's).
    void setApplicationBundlePath(std::string path);
    void setExtensionBundlePath(std::string path);
    std::string applicationBundlePath() const;
    std::string extensionBundlePath() const;

    OSSystemExtensionRequest(Kind kind, std::string identifier, dispatch::QueueRef queue);

private:
    friend class OSSystemExtensionManager;

    const Kind kind_;
    const std::string identifier_;
    const dispatch::QueueRef queue_;
    mutable std::mutex mutex_;
    std::weak_ptr<OSSystemExtensionRequestDelegate> delegate_;
    std::string applicationBundlePath_;
    std::string extensionBundlePath_;
    std::atomic<bool> submitted_{false};
};

}  // namespace platform::sysext
