#pragma once
// The indexing worker of a writable Smart Search index: one thread that takes Sync and Clear jobs
// from an unbounded queue and brings the database and the published cache up to date with a
// snapshot of the vault, asking the embedding helper only for what no stored vector covers.
// VaultEmbeddingIndex::open starts it.

#include "quillo/embeddings/index.hpp"
#include "quillo/vault_index/vault_index.hpp"

namespace quillo::embeddings {

// Queues a Sync job with every entry of the snapshot, in key order; false when Smart Search is
// off, the handle is read-only or the worker is gone.
bool sync_snapshot(VaultEmbeddingIndex& index, const vault_index::VaultIndexSnapshot& snapshot);

}  // namespace quillo::embeddings
