#pragma once
// The helper's connections: the accept loop on the main thread admits at most 32 at once, and
// each admitted one gets a thread that reads request lines and answers each in order.

#include <memory>

#include "helper.hpp"
#include "quillo/base/unique_fd.hpp"

namespace quillo::serve {

// Serves connections until a stop request has been answered, then removes the socket and ends
// the process.
[[noreturn]] void accept_loop(std::shared_ptr<Helper> h, ::quillo::fs::UniqueFd listener);

}  // namespace quillo::serve
