#pragma once
// `index` builds a vault's Smart Search index and waits for the pass; `search` queries it and
// times the queries.

#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include "options.hpp"

namespace quillo::embed_cli::index {

// Destroys `what` on a thread of its own, which the process does not wait for: a command that
// ends its process next need not spend its last 100 ms or more freeing a cache or a vault index
// of hundreds of thousands of pieces one by one, memory that the exit returns at once. Without a
// thread to spare they are destroyed here.
template <class... T>
void destroy_beside(T... what) {
  try {
    // The thread owns the lambda, so the objects go when its (empty) run ends.
    std::thread([held = std::make_tuple(std::move(what)...)] {}).detach();
  } catch (const std::system_error&) {
  }
}

// The given vault, or the one the app opened last, made canonical; it must be a folder.
Result<std::filesystem::path> resolve_vault(const std::optional<std::string>& given);

Result<bool> run(const Args& args);

}  // namespace quillo::embed_cli::index
