#pragma once
// Whether a local-history snapshot may be pruned: only once the app's sync history holds an
// uploaded archive of exactly its content. Read-only; every failure answers false.

#include <filesystem>

#include "quillo/base/fs.hpp"

namespace quillo::history {

// True only when the app's history database of the vault records an uploaded archive for the
// snapshot's vault-relative path whose content hash is the snapshot file's SHA-256. The snapshot
// is read through the vault: a link on its way is followed only as far as it stays inside.
bool can_prune_history(const std::filesystem::path& vault, const std::filesystem::path& snapshot);
// The same with the snapshot file read by its name from the open history folder `snapshot_folder`,
// never through a link.
bool can_prune_history(const std::filesystem::path& vault, const std::filesystem::path& snapshot,
                       const fs::Folder& snapshot_folder);

}  // namespace quillo::history
