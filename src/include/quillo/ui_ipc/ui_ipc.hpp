#pragma once
// The wire records of the running app's UI socket: one request line out, one answer line back.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quillo/base/error.hpp"

namespace quillo::ui_ipc {

// <app folder>/ui.sock, worked out afresh on every call.
std::filesystem::path socket_path();

struct UiRequest {
  uint64_t id = 0;
  std::string method;
  nlohmann::ordered_json params = nlohmann::ordered_json::object();

  // Compact JSON of {id, method, params}, without the line feed.
  Result<std::string> to_json() const;
};

struct UiResponse {
  uint64_t id = 0;
  // Absent when missing or null.
  std::optional<nlohmann::ordered_json> result;
  std::optional<std::string> error;
};

// Reads one answer line (already trimmed of trailing white space) as exactly one UiResponse.
// Errors carry the reader's description with line and column ("struct UiResponse").
Result<UiResponse> parse_response(std::string_view line);

}  // namespace quillo::ui_ipc
