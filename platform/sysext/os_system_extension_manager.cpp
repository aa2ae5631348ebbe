#include "platform/sysext/os_system_extension_manager.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>

#include "platform/dispatch/event_loop.h"
#include "platform/dispatch/queue.h"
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

class RequestLine;

// One request, from its connection to the manager to its end: everything it
// does runs on the line's queue; every delegate call is posted to the
// request's queue in arrival order.
class RequestRunner : public std::enable_shared_from_this<RequestRunner> {
public:
    RequestRunner(OSSystemExtensionRequestRef request, RequestLine& line)
        : request_(std::move(request)), line_(line) {}

    // Connects (starting a manager when none answers), sends the request
    // and waits for the manager's answers on the line's loop; or ends, and
    // tells the delegate why.
    void start();

private:
    // The manager sent something, or closed the connection.
    void onReadable();
    // One event of the request; false once it ended.
    bool handle(const json& message);
    // Asks the delegate on the request's queue; the answer goes back to the
    // manager from the line's queue.
    void askReplacement(OSSystemExtensionProperties existing,
                        OSSystemExtensionProperties replacement);
    void sendReplacementAnswer(OSSystemExtensionReplacementAction action);
    // Stops watching and lets go of the connection and of itself.
    void finish();
    // The manager has the request queued (or the request ended before):
    // the next one may go.
    void submitted();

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

    // A manager that closes the connection without reading the request
    // (one that was leaving when we came: it acts on nothing it did not
    // answer) is asked again, this many times in all: the next attempt
    // starts a new one.
    static constexpr int kAttempts = 4;

    OSSystemExtensionRequestRef request_;
    RequestLine& line_;
    UniqueFD fd_;
    dispatch::EventLoop::WatchId watch_ = 0;
    int attempts_ = 0;
    bool answered_ = false;  // the manager's first answer came
    bool ended_ = false;
};

// Every request of this process on one queue (a thread with an event loop of
// its own): the connections are watched there and nothing blocks but the
// connect, which may wait a few seconds for a manager to start. Requests
// reach the manager in the order they were submitted: the next one
// connects once the manager has queued the one before (or that one ended).
// The queue lives while requests do: the last one to end lets it go, and
// the next submission makes a new one.
//
// Thread rules: submit() from any thread; everything else on the queue.
class RequestLine {
public:
    static RequestLine& instance() {
        // Never destroyed: requests may still run while the process exits.
        static auto* const line = new RequestLine;
        return *line;
    }

    void submit(OSSystemExtensionRequestRef request) {
        std::lock_guard lock(mutex_);
        if (!queue_) {
            queue_ = dispatch::Queue::create("org.orvik.sysext.requests");
        }
        ++live_;
        queue_->async([this, request = std::move(request)]() mutable {
            waiting_.push_back(std::make_shared<RequestRunner>(std::move(request), *this));
            startNext();
        });
    }

    // On the queue: the request at the head may let the next one go.
    void submitted(const RequestRunner* runner) {
        if (submitting_.get() == runner) {
            submitting_.reset();
            startNext();
        }
    }
    void keep(const std::shared_ptr<RequestRunner>& runner) { running_.insert(runner); }
    // The runner ended: let go of it, and of the queue after the last one.
    void forget(const RequestRunner* runner) {
        std::shared_ptr<RequestRunner> ended;  // may be the last reference
        for (auto it = running_.begin(); it != running_.end(); ++it) {
            if (it->get() == runner) {
                ended = *it;
                running_.erase(it);
                break;
            }
        }
        dispatch::QueueRef idle;  // let go here, on the queue, after the lock
        std::lock_guard lock(mutex_);
        if (--live_ == 0) {
            idle = std::move(queue_);
        }
    }
    // The queue's own loop: only on the queue.
    dispatch::EventLoop& loop() const { return *dispatch::EventLoop::current(); }
    // Only on the queue, while a request lives.
    dispatch::QueueRef queue() const {
        std::lock_guard lock(mutex_);
        return queue_;
    }

private:
    RequestLine() = default;

    void startNext() {
        while (!submitting_ && !waiting_.empty()) {
            std::shared_ptr<RequestRunner> next = std::move(waiting_.front());
            waiting_.pop_front();
            submitting_ = next;
            keep(next);
            // One that ends at once lets the next one go from finish().
            next->start();
        }
    }

    mutable std::mutex mutex_;
    dispatch::QueueRef queue_;  // under mutex_
    std::size_t live_ = 0;      // submitted, not ended; under mutex_
    std::deque<std::shared_ptr<RequestRunner>> waiting_;
    std::shared_ptr<RequestRunner> submitting_;  // connected, no answer yet
    std::set<std::shared_ptr<RequestRunner>> running_;
};

void RequestRunner::start() {
    for (;;) {
        ++attempts_;
        foundation::Error error;
        fd_ = ManagerConnection::connect(&error);
        if (!fd_) {
            fail(makeSystemExtensionError(
                OSSystemExtensionErrorManagerUnavailable,
                "The extension manager is not available: " + error.localizedDescription + "."));
            finish();
            return;
        }
        if (protocol::send(fd_.get(), requestMessage())) {
            break;
        }
        if (attempts_ == kAttempts) {
            fail(lostManager());
            finish();
            return;
        }
    }
    std::weak_ptr<RequestRunner> weak = weak_from_this();
    watch_ = line_.loop().watch(fd_.get(), EPOLLIN, dispatch::WatchMode::persistent,
                                [weak](std::uint32_t) {
                                    if (auto self = weak.lock()) {
                                        self->onReadable();
                                    }
                                });
    if (watch_ == 0) {
        fail(lostManager());
        finish();
    }
}

void RequestRunner::onReadable() {
    if (ended_) {
        return;
    }
    json message;
    errno = 0;
    switch (protocol::receive(fd_.get(), &message)) {
        case protocol::ReceiveResult::ok:
            if (!handle(message)) {
                finish();
            }
            return;
        case protocol::ReceiveResult::wouldBlock:
            return;
        default:
            break;
    }
    // A Unix socket closed with our message still unread in it resets the
    // connection; one that was read ends it plainly. Unread: ask again.
    const bool unread = errno == ECONNRESET;
    if (!answered_ && unread && attempts_ < kAttempts) {
        line_.loop().unwatch(watch_);
        watch_ = 0;
        fd_.reset();
        start();
        return;
    }
    fail(lostManager());
    finish();
}

bool RequestRunner::handle(const json& message) {
    const std::string type = protocol::stringField(message, "type").value_or("");
    if (!answered_) {
        answered_ = true;
        submitted();
    }
    if (type == "accepted") {
        return true;
    }
    if (type == "replacing") {
        askReplacement(propertiesFrom(message.value("existing", json::object())),
                       propertiesFrom(message.value("replacement", json::object())));
        return true;
    }
    if (type == "waitingForEarlierRequest") {
        OSSystemExtensionEarlierRequest earlier;
        if (protocol::stringField(message, "earlier").value_or("") == "deactivation") {
            earlier.kind = OSSystemExtensionEarlierRequest::Kind::deactivation;
        }
        const std::string stage = protocol::stringField(message, "stage").value_or("");
        if (stage == "awaitingApproval") {
            earlier.stage = OSSystemExtensionEarlierRequest::Stage::awaitingApproval;
        } else if (stage == "awaitingReplacementAnswer") {
            earlier.stage = OSSystemExtensionEarlierRequest::Stage::awaitingReplacementAnswer;
        }
        post([earlier](OSSystemExtensionRequestDelegate& d, const OSSystemExtensionRequest& r) {
            d.requestWaitsForEarlierRequest(r, earlier);
        });
        return true;
    }
    if (type == "needsApproval") {
        post([](OSSystemExtensionRequestDelegate& d, const OSSystemExtensionRequest& r) {
            d.requestNeedsUserApproval(r);
        });
        return true;
    }
    if (type == "finished") {
        const long result =
            static_cast<long>(protocol::integerField(message, "result").value_or(0));
        post([result](OSSystemExtensionRequestDelegate& d, const OSSystemExtensionRequest& r) {
            d.requestDidFinishWithResult(r, static_cast<OSSystemExtensionRequestResult>(result));
        });
        return false;
    }
    if (type == "failed") {
        foundation::Error e{
            protocol::stringField(message, "domain").value_or(OSSystemExtensionErrorDomain),
            static_cast<long>(
                protocol::integerField(message, "code").value_or(OSSystemExtensionErrorUnknown)),
            protocol::stringField(message, "description").value_or("unknown failure")};
        fail(std::move(e));
        return false;
    }
    fail(makeSystemExtensionError(OSSystemExtensionErrorManagerUnavailable,
                                  "The extension manager sent an unknown message."));
    return false;
}

void RequestRunner::askReplacement(OSSystemExtensionProperties existing,
                                   OSSystemExtensionProperties replacement) {
    // Goes back to the line's queue exactly once: with the delegate's
    // answer, or with "cancel" when the request's queue drops the question
    // unasked or the delegate is gone (what is installed stays).
    struct Answer {
        std::shared_ptr<RequestRunner> runner;
        dispatch::QueueRef lineQueue;
        OSSystemExtensionReplacementAction action = OSSystemExtensionReplacementActionCancel;
        ~Answer() {
            lineQueue->async(
                [runner = runner, action = action] { runner->sendReplacementAnswer(action); });
        }
    };
    auto answer = std::make_shared<Answer>();
    answer->runner = shared_from_this();
    answer->lineQueue = line_.queue();
    auto request = request_;
    request->queue()->async([request, answer, existing = std::move(existing),
                             replacement = std::move(replacement)] {
        if (auto delegate = request->delegate()) {
            answer->action = delegate->actionForReplacingExtension(*request, existing, replacement);
        }
    });
}

void RequestRunner::sendReplacementAnswer(OSSystemExtensionReplacementAction action) {
    if (ended_) {
        return;
    }
    const json answer = {
        {"type", "replacementAction"},
        {"action", action == OSSystemExtensionReplacementActionReplace ? "replace" : "cancel"}};
    if (!protocol::send(fd_.get(), answer)) {
        fail(lostManager());
        finish();
    }
}

void RequestRunner::submitted() {
    line_.submitted(this);
}

void RequestRunner::finish() {
    if (ended_) {
        return;
    }
    ended_ = true;
    if (watch_ != 0) {
        line_.loop().unwatch(watch_);
        watch_ = 0;
    }
    fd_.reset();
    submitted();
    line_.forget(this);  // may be the last reference: nothing after this
}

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
    RequestLine::instance().submit(request);
}

}  // namespace platform::sysext
