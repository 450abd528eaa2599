#pragma once
// The client side of the running app's UI socket: one connection, one request line, one answer.

#include <chrono>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "quillo/base/error.hpp"

namespace quillo::mcp::tools {

// The id the next request to the app will carry. Ids run 1, 2, 3, ... across the process and
// are taken only once a connection stands.
uint64_t upcoming_request_id();

// Longest answer line read before the answer counts as unreadable.
inline constexpr size_t kMaxAnswerBytes = size_t(64) << 20;

// Sends `method` with `params` and waits for the answer. Each read and write, and the connect,
// waits at most `timeout`; the whole exchange at most twice that, so a peer that trickles bytes
// cannot hold the call for ever. The peer must run as this user.
// The app's `result`, or a sentence saying what went wrong (or the app's own `error` text).
Result<nlohmann::ordered_json> call_app(const std::string& method, nlohmann::ordered_json params, std::chrono::milliseconds timeout);

}  // namespace quillo::mcp::tools
