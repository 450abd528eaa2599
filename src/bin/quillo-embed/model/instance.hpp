#pragma once
// One helper per socket: the lock file beside the socket, taken without waiting, decides which
// process serves it; the winner replaces a stale socket file and binds its listener there,
// owner-only.

#include <filesystem>
#include <optional>

#include "quillo/base/error.hpp"
#include "quillo/base/unique_fd.hpp"

namespace quillo::serve {

struct Instance {
  ::quillo::fs::UniqueFd lock_file;  // locked while open
  ::quillo::fs::UniqueFd listener;
};

// Creates the socket's folder (owner-only), takes the lock and binds the listener. Nothing (after
// printing "another helper already serves {}") when another process holds the lock or a live
// helper answers at the socket.
Result<std::optional<Instance>> claim_instance(const std::filesystem::path& socket);

// True when something accepts connections at `socket`.
bool answers(const std::filesystem::path& socket);

}  // namespace quillo::serve
