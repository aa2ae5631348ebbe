/*
 * Sends control commands to the extension manager, one JSON request and one reply over a fresh
 * connection each time. exchange() repeats exchangeOnce() only while the manager closed without
 * reading the request, up to 8 attempts; any other failure returns at once. simple() turns an
 * approve or developerMode reply into true with the manager's message, or an error carrying that
 * message. list() copies the reply's extensions into ExtensionManagerState, with missing fields
 * read as empty strings, false or zero.
 */
#include "platform/sysext/extension_manager_control.h"

#include <poll.h>

#include <cerrno>

#include "platform/sysext/manager_connection.h"
#include "platform/sysext/manager_protocol.h"
#include "platform/sysext/os_system_extension_error.h"
#include "platform/sysext/sysext_error.h"

namespace platform::sysext {

namespace {

using nlohmann::json;

// Each poll gets the full wait: a partial reply that reports wouldBlock starts a new 10 s wait, so
// one exchange can take longer in all.
constexpr int kReplyTimeoutMs = 10000;

bool unavailable(foundation::Error* error, std::string description) {
    return fail(error, {OSSystemExtensionErrorDomain, OSSystemExtensionErrorManagerUnavailable,
                        std::move(description)});
}

// One request and its reply. *unread tells that the manager closed the
// connection without reading the request: it made room for a newer one while
// shedding a flood of silent connections, and a new attempt is safe.
bool exchangeOnce(const json& message, json* reply, foundation::Error* error, bool* unread) {
    *unread = false;
    UniqueFD fd = ManagerConnection::connect(error);
    if (!fd) {
        return false;
    }
    // A failed send means the manager never read the request, so it counts as unread and may be
    // retried.
    if (!protocol::send(fd.get(), message)) {
        *unread = true;
        return unavailable(error, "the extension manager closed the connection");
    }
    for (;;) {
        pollfd p{fd.get(), POLLIN, 0};
        const int rc = ::poll(&p, 1, kReplyTimeoutMs);
        // A signal restarts the wait with the full timeout.
        if (rc < 0 && errno == EINTR) {
            continue;
        }
        if (rc == 0) {
            return unavailable(error, "the extension manager did not answer within 10 s");
        }
        // Cleared so that an errno left over from earlier calls is not taken for ECONNRESET in the
        // default branch.
        errno = 0;
        switch (protocol::receive(fd.get(), reply)) {
            case protocol::ReceiveResult::ok:
                return true;
            case protocol::ReceiveResult::wouldBlock:
                continue;
            default:
                // A Unix socket closed with our message still unread in it
                // resets the connection; one that was read ends it plainly.
                *unread = errno == ECONNRESET;
                return unavailable(error, "the extension manager closed the connection");
        }
    }
}

bool exchange(const json& message, json* reply, foundation::Error* error) {
    constexpr int kAttempts = 8;
    // With every attempt unread, attempts 1 to 8 each open a connection and the eighth failure
    // returns false with that attempt's error.
    for (int attempt = 1;; ++attempt) {
        bool unread = false;
        if (exchangeOnce(message, reply, error, &unread)) {
            return true;
        }
        if (!unread || attempt == kAttempts) {
            return false;
        }
    }
}

bool simple(const json& message, std::string* text, foundation::Error* error) {
    json reply;
    if (!exchange(message, &reply, error)) {
        return false;
    }
    // An absent message reads as empty; a reply without "ok" counts as a refusal.
    const std::string said = protocol::stringField(reply, "message").value_or("");
    if (!protocol::boolField(reply, "ok").value_or(false)) {
        return fail(error, {OSSystemExtensionErrorDomain, OSSystemExtensionErrorUnknown,
                            said.empty() ? "the extension manager refused the command" : said});
    }
    // The caller may pass null when it does not want the manager's text.
    if (text != nullptr) {
        *text = said;
    }
    return true;
}

}  // namespace

bool ExtensionManagerControl::list(ExtensionManagerState* out, foundation::Error* error) {
    json reply;
    if (!exchange({{"type", "list"}}, &reply, error)) {
        return false;
    }
    // Built locally, so *out is only written once the whole reply was read; a missing or non-array
    // "extensions" still succeeds with an empty list.
    ExtensionManagerState state;
    state.developerMode = protocol::boolField(reply, "developerMode").value_or(false);
    const auto it = reply.find("extensions");
    if (it != reply.end() && it->is_array()) {
        for (const auto& entry : *it) {
            ExtensionStatus s;
            s.identifier = protocol::stringField(entry, "identifier").value_or("");
            s.bundleShortVersion = protocol::stringField(entry, "bundleShortVersion").value_or("");
            s.bundleVersion = protocol::stringField(entry, "bundleVersion").value_or("");
            s.state = protocol::stringField(entry, "state").value_or("");
            // A missing pid or restart count reads as 0.
            s.pid = static_cast<long>(protocol::integerField(entry, "pid").value_or(0));
            s.restarts = static_cast<long>(protocol::integerField(entry, "restarts").value_or(0));
            state.extensions.push_back(std::move(s));
        }
    }
    *out = std::move(state);
    return true;
}

bool ExtensionManagerControl::approve(const std::string& identifier, std::string* message,
                                      foundation::Error* error) {
    return simple({{"type", "approve"}, {"identifier", identifier}}, message, error);
}

bool ExtensionManagerControl::setDeveloperMode(bool enabled, std::string* message,
                                               foundation::Error* error) {
    return simple({{"type", "developerMode"}, {"enabled", enabled}}, message, error);
}

}  // namespace platform::sysext
