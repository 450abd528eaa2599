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
#include "quillo/vault_index/vault_index.hpp"

namespace quillo::embed_cli::index {

// Destroys `what` on a thread of its own, which the process does not wait for: a command that
// ends its process next need not spend its last 100 ms or more freeing a cache of hundreds of
// thousands of rows one by one, memory that the exit returns at once. Only for what no other
// thread still works on (the index command's worker does). Without a thread to spare they are
// destroyed here.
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

// The vault index of `vault`, scanned whole and watched: what VaultIndex::build and
// ensure_full_scan make, in one walk.
vault_index::VaultIndex scanned_vault_index(const std::filesystem::path& vault);

Result<bool> run(const Args& args);

}  // namespace quillo::embed_cli::index
