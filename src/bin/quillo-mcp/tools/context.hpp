#pragma once
// What every tool body works on, and the two ways a body takes the vault: each body says which
// locks it holds by the helper it calls first.
//
//   with_vault(ctx, body)               the vault state lock (refreshed from the watcher first)
//   with_vault_write_locked(ctx, body)  that, then the vault write lock shared with the app
//   vault_folder(ctx)                   the vault state lock only while reading the folder
//
// All give -32603 "Vault state is unavailable." once a body has ended in an exception while
// holding the state; with_vault_write_locked fails the tool when the write lock cannot be taken.

#include "rpc/results.hpp"
#include "rpc/rpc.hpp"
#include "state.hpp"

#include <quillo/base/error.hpp>
#include <quillo/base/guarded.hpp>
#include <quillo/embeddings/index.hpp>
#include <quillo/filesystem/state.hpp>
#include <quillo/filesystem/write_lock.hpp>

#include <filesystem>
#include <memory>
#include <variant>

namespace quillo::mcp::tools {

class Context {
 public:
  explicit Context(std::unique_ptr<VaultState> state) : vault_(std::move(state)) {}

  // The refreshed vault state, or -32603 once the state is broken.
  std::variant<VaultCell::Guard, RpcError> vault() { return vault_.take(); }

  // The vault's read-only Smart Search index (nullptr while it has none), or the index cache's
  // error text.
  Result<std::shared_ptr<embeddings::VaultEmbeddingIndex>> embedding_index(const std::filesystem::path& vault);

 private:
  VaultCell vault_;
  Guarded<embeddings::EmbeddingIndexCache> index_cache_;
};

// body(VaultCell::Guard&) -> ToolOutcome, run holding the vault state lock.
template <class Body>
ToolOutcome with_vault(Context& ctx, Body&& body) {
  auto taken = ctx.vault();
  if (auto* e = std::get_if<RpcError>(&taken)) return *e;
  return body(std::get<VaultCell::Guard>(taken));
}

// The vault's folder; the state lock is let go at once.
inline std::variant<std::filesystem::path, RpcError> vault_folder(Context& ctx) {
  auto taken = ctx.vault();
  if (auto* e = std::get_if<RpcError>(&taken)) return *e;
  return std::get<VaultCell::Guard>(taken)->root();
}

// body(VaultCell::Guard&) -> ToolOutcome, run holding the vault state lock and the vault write
// lock, so a change and its history and starred-list updates are one unit against the app.
template <class Body>
ToolOutcome with_vault_write_locked(Context& ctx, Body&& body) {
  return with_vault(ctx, [&](VaultCell::Guard& v) -> ToolOutcome {
    auto lock = filesystem::vault_write_lock(v->root());
    if (!lock) return tool_error(lock.error().message());
    return body(v);
  });
}

}  // namespace quillo::mcp::tools
