#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace platform::sysext::protocol {

// The extension manager's socket protocol. SOCK_SEQPACKET on
// paths::socketPath(); every packet is one JSON object of at most
// kMaxMessageSize bytes with a "type" field. The manager checks the peer's uid
// (SO_PEERCRED, read at accept) and closes a connection that sends anything
// malformed, oversized, unknown or out of turn; that costs only that
// connection.
//
// Requests (one per connection; the connection then carries its events):
//   {"type":"activate", "identifier":ID, "applicationBundle":PATH,
//    "extensionBundle":PATH, "applicationName":TEXT}
//       (one of the two bundle paths may be empty)
//   {"type":"deactivate", "identifier":ID}
//   client -> manager, only after "replacing":
//   {"type":"replacementAction", "action":"replace"|"cancel"}
// Request events, manager -> client:
//   {"type":"accepted"}  first, once the request is queued
//   {"type":"replacing", "existing":PROPS, "replacement":PROPS}
//       PROPS = {"bundleIdentifier","bundleVersion","bundleShortVersion","bundlePath"}
//   {"type":"waitingForEarlierRequest", "earlier":"activation"|"deactivation",
//    "stage":"awaitingApproval"|"awaitingReplacementAnswer"|"inProgress"}
//       right after "accepted" when an earlier request for the identifier
//       is still under way: this one runs once that one ends
//   {"type":"needsApproval"}
//   {"type":"finished", "result":0}
//   {"type":"failed", "domain":TEXT, "code":N, "description":TEXT}
//       (finished and failed end the request)
// Control (any number per connection, each answered):
//   {"type":"list"} -> {"type":"list", "developerMode":B, "extensions":[
//       {"identifier","bundleShortVersion","bundleVersion",
//        "state":"waiting for approval"|"enabled"|"running"|"restarting",
//        "pid":N (running only), "restarts":N}]}
//   {"type":"approve", "identifier":ID}
//   {"type":"developerMode", "enabled":B}
//       -> {"type":"reply", "ok":B, "message":TEXT}
inline constexpr std::size_t kMaxMessageSize = 64 * 1024;

enum class ReceiveResult { ok, wouldBlock, closed, invalid };

// Sends one message; false when the peer is gone or the message too large.
bool send(int fd, const nlohmann::json& message);
// Receives one message: a JSON object with a string "type" and nothing else
// received with it (fds are refused).
ReceiveResult receive(int fd, nlohmann::json* out);

// Field readers that never throw: nothing when absent or of another type.
std::optional<std::string> stringField(const nlohmann::json& message, const char* key);
std::optional<bool> boolField(const nlohmann::json& message, const char* key);
std::optional<long long> integerField(const nlohmann::json& message, const char* key);

}  // namespace platform::sysext::protocol
