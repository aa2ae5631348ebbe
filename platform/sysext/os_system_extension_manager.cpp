#include "platform/sysext/os_system_extension_manager.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <thread>

#include "platform/foundation/bundle.h"
#include "platform/sysext/manager_connection.h"
#include "platform/sysext/manager_protocol.h"
#include "platform/sysext/os_system_extension_error.h"

namespace platform::sysext {

namespace {

using nlohmann::json;

OSSystemExtensionProperties propertiesFrom(const json& value) {
    OSSystemExtensionProperties p;
    p.bundleIdentifier = protocol::stringField(value, "bundleIdentifier").value_or("");
    p.bundleVersion = protocol::stringField(value, "bundleVersion").value_or("");
    p.bundleShortVersion = protocol::stringField(value, "bundleShortVersion").value_or("");
    p.bundlePath = protocol::stringField(value, "bundlePath").value_or("");
    return p;
}

// Runs one request on a thread of its own: blocking I/O with the manager,
// every delegate call posted to the request's queue in arrival order.
// Requests reach the manager in the order they were submitted: each runner
// waits for its turn, and hands the turn on once the manager has queued its
// request (or it failed before that).
class SubmissionOrder {
public:
    std::uint64_t take() {
        std::lock_guard lock(mutex_);
        return nextTicket_++;
    }
    void waitFor(std::uint64_t ticket) {
        std::unique_lock lock(mutex_);
        turn_.wait(lock, [&] { return serving_ == ticket; });
    }
    void done(std::uint64_t ticket) {
        std::lock_guard lock(mutex_);
        if (serving_ == ticket) {
            ++serving_;
            turn_.notify_all();
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable turn_;
    std::uint64_t nextTicket_ = 0;
    std::uint64_t serving_ = 0;
};

SubmissionOrder& submissionOrder() {
    static SubmissionOrder* order = new SubmissionOrder;  // used by detached threads until exit
    return *order;
}

class RequestRunner {
public:
    RequestRunner(OSSystemExtensionRequestRef request, std::uint64_t ticket)
        : request_(std::move(request)), ticket_(ticket) {}
    ~RequestRunner() { submissionOrder().done(ticket_); }

    void run() {
        submissionOrder().waitFor(ticket_);
        UniqueFD fd;
        json message;
        if (!connectAndSend(&fd, &message)) {
            return;
        }
        for (bool first = true;; first = false) {
            if (!first && !receiveBlocking(fd.get(), &message)) {
                fail(lostManager());
                return;
            }
            const std::string type = protocol::stringField(message, "type").value_or("");
            submissionOrder().done(ticket_);
            if (type == "accepted") {
                continue;
            }
            if (type == "replacing") {
                const auto action =
                    askReplacement(propertiesFrom(message.value("existing", json::object())),
                                   propertiesFrom(message.value("replacement", json::object())));
                const json answer = {
                    {"type", "replacementAction"},
                    {"action",
                     action == OSSystemExtensionReplacementActionReplace ? "replace" : "cancel"}};
                if (!protocol::send(fd.get(), answer)) {
                    fail(lostManager());
                    return;
                }
            } else if (type == "waitingForEarlierRequest") {
                OSSystemExtensionEarlierRequest earlier;
                if (protocol::stringField(message, "earlier").value_or("") == "deactivation") {
                    earlier.kind = OSSystemExtensionEarlierRequest::Kind::deactivation;
                }
                const std::string stage = protocol::stringField(message, "stage").value_or("");
                if (stage == "awaitingApproval") {
                    earlier.stage = OSSystemExtensionEarlierRequest::Stage::awaitingApproval;
                } else if (stage == "awaitingReplacementAnswer") {
                    earlier.stage =
                        OSSystemExtensionEarlierRequest::Stage::awaitingReplacementAnswer;
                }
                post([earlier](OSSystemExtensionRequestDelegate& d,
                               const OSSystemExtensionRequest& r) {
                    d.requestWaitsForEarlierRequest(r, earlier);
                });
            } else if (type == "needsApproval") {
                post([](OSSystemExtensionRequestDelegate& d, const OSSystemExtensionRequest& r) {
                    d.requestNeedsUserApproval(r);
                });
            } else if (type == "finished") {
                const long result =
                    static_cast<long>(protocol::integerField(message, "result").value_or(0));
                post([result](OSSystemExtensionRequestDelegate& d,
                              const OSSystemExtensionRequest& r) {
                    d.requestDidFinishWithResult(
                        r, static_cast<OSSystemExtensionRequestResult>(result));
                });
                return;
            } else if (type == "failed") {
                foundation::Error e{
                    protocol::stringField(message, "domain").value_or(OSSystemExtensionErrorDomain),
                    static_cast<long>(protocol::integerField(message, "code")
                                          .value_or(OSSystemExtensionErrorUnknown)),
                    protocol::stringField(message, "description").value_or("unknown failure")};
                fail(std::move(e));
                return;
            } else {
                fail(makeSystemExtensionError(OSSystemExtensionErrorManagerUnavailable,
                                              "The extension manager sent an unknown message."));
                return;
            }
        }
    }

private:
    // Connects, sends the request and receives the first answer into
    // *first. A manager that closes the connection without reading the
    // request (one that was leaving when we came: it acts on nothing it did
    // not answer) is asked again: the next attempt starts a new one.
    bool connectAndSend(UniqueFD* fd, json* first) {
        constexpr int kAttempts = 4;
        for (int attempt = 1;; ++attempt) {
            foundation::Error error;
            *fd = ManagerConnection::connect(&error);
            if (!*fd) {
                fail(makeSystemExtensionError(
                    OSSystemExtensionErrorManagerUnavailable,
                    "The extension manager is not available: " + error.localizedDescription + "."));
                return false;
            }
            bool unread = !protocol::send(fd->get(), requestMessage());
            if (!unread && receiveBlocking(fd->get(), first, &unread)) {
                return true;
            }
            if (!unread || attempt == kAttempts) {
                fail(lostManager());
                return false;
            }
        }
    }

    json requestMessage() const {
        const auto& r = *request_;
        if (r.kind() == OSSystemExtensionRequest::Kind::deactivation) {
            return {{"type", "deactivate"}, {"identifier", r.identifier()}};
        }
        const auto& main = foundation::Bundle::mainBundle();
        // What dialogs call the application: its display name if it has one.
        std::string name =
            main.infoValue("CFBundleDisplayName")
                .value_or(main.infoValue("CFBundleName")
                              .value_or(main.infoValue("CFBundleExecutable").value_or("")));
        return {{"type", "activate"},
                {"identifier", r.identifier()},
                {"applicationBundle", absolute(r.applicationBundlePath())},
                {"extensionBundle", absolute(r.extensionBundlePath())},
                {"applicationName", name}};
    }

    // The manager has a working folder of its own: paths go to it absolute.
    static std::string absolute(const std::string& path) {
        if (path.empty() || path[0] == '/') {
            return path;
        }
        char cwd[4096];
        if (::getcwd(cwd, sizeof cwd) == nullptr) {
            return path;
        }
        return std::string(cwd) + "/" + path;
    }

    // *unread (if given) tells on failure that the manager closed the
    // connection with our message still unread in it (a Unix socket closed
    // so resets the connection; one that was read ends it plainly).
    static bool receiveBlocking(int fd, json* out, bool* unread = nullptr) {
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, -1) < 0 && errno != EINTR) {
                return false;
            }
            errno = 0;
            switch (protocol::receive(fd, out)) {
                case protocol::ReceiveResult::ok:
                    return true;
                case protocol::ReceiveResult::wouldBlock:
                    continue;
                default:
                    if (unread != nullptr) {
                        *unread = errno == ECONNRESET;
                    }
                    return false;
            }
        }
    }

    static foundation::Error lostManager() {
        return makeSystemExtensionError(
            OSSystemExtensionErrorManagerUnavailable,
            "The connection to the extension manager broke before the request finished.");
    }

    template <typename Call>
    void post(Call call) {
        auto request = request_;
        request->queue()->async([request, call] {
            if (auto delegate = request->delegate()) {
                call(*delegate, *request);
            }
        });
    }

    void fail(foundation::Error error) {
        post([error = std::move(error)](OSSystemExtensionRequestDelegate& d,
                                        const OSSystemExtensionRequest& r) {
            d.requestDidFailWithError(r, error);
        });
    }

    // Asked on the request's queue; a delegate that is gone keeps what is
    // installed (cancel).
    OSSystemExtensionReplacementAction askReplacement(OSSystemExtensionProperties existing,
                                                      OSSystemExtensionProperties replacement) {
        auto answer = std::make_shared<std::promise<OSSystemExtensionReplacementAction>>();
        auto future = answer->get_future();
        auto request = request_;
        request->queue()->async([request, answer, existing = std::move(existing),
                                 replacement = std::move(replacement)] {
            auto action = OSSystemExtensionReplacementActionCancel;
            if (auto delegate = request->delegate()) {
                action = delegate->actionForReplacingExtension(*request, existing, replacement);
            }
            answer->set_value(action);
        });
        try {
            return future.get();
        } catch (const std::future_error&) {
            return OSSystemExtensionReplacementActionCancel;  // the queue dropped the work unrun
        }
    }

    OSSystemExtensionRequestRef request_;
    const std::uint64_t ticket_;
};

}  // namespace

OSSystemExtensionManager& OSSystemExtensionManager::sharedManager() {
    static OSSystemExtensionManager manager;
    return manager;
}

void OSSystemExtensionManager::submitRequest(const OSSystemExtensionRequestRef& request) {
    if (!request || !request->queue()) {
        return;
    }
    if (request->submitted_.exchange(true)) {
        request->queue()->async([request] {
            if (auto delegate = request->delegate()) {
                delegate->requestDidFailWithError(
                    *request, makeSystemExtensionError(OSSystemExtensionErrorUnknown,
                                                       "This request was submitted already."));
            }
        });
        return;
    }
    const std::uint64_t ticket = submissionOrder().take();
    std::thread([request, ticket] { RequestRunner(request, ticket).run(); }).detach();
}

}  // namespace platform::sysext
