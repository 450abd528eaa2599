#pragma once
// Sync protocol records (revision manifests and their parts), the protocol path rule and the
// protocol's error kinds.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillo/base/error.hpp"

namespace quillo::protocol {

// The protocol's kinds of failure; each has one fixed text and no cause.
enum class Error {
  Io,
  Invalid,
  Limit,
  Crypto,
  Unauthorized,
  Checkpoint,
  Expired,
  Replay,
  MissingKey,
};

// The kind's fixed text, e.g. "invalid protocol data".
const char* message(Error kind);
// The general error value whose message is the kind's text.
quillo::Error to_error(Error kind);

// The protocol's rule for a vault-relative path: none when the path is valid, otherwise
// Error::Invalid.
[[nodiscard]] std::optional<Error> validate_path(std::string_view path);

}  // namespace quillo::protocol
