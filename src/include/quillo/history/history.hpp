#pragma once
// Whether a local-history snapshot may be pruned: only once the app's sync history holds an
// uploaded archive of exactly its content. Read-only; every failure answers false.

#include <filesystem>
#include <memory>

#include "quillo/base/fs.hpp"

namespace quillo::history {

// The answer for the snapshots of one pruning: true only when the app's history database of the
// vault records an uploaded archive for the snapshot's vault-relative path whose content hash is
// the snapshot file's SHA-256. Each snapshot file is read by its name from the open history folder
// `snapshot_folder` (never through a link, only a regular file), with the app's databases of the
// vault opened at the first question and kept for the others.
class PruneCheck {
 public:
  explicit PruneCheck(std::filesystem::path vault);
  PruneCheck(const PruneCheck&) = delete;
  PruneCheck& operator=(const PruneCheck&) = delete;
  ~PruneCheck();

  bool can_prune(const std::filesystem::path& snapshot, const fs::Folder& snapshot_folder);

 private:
  struct Databases;
  std::filesystem::path vault_;
  std::unique_ptr<Databases> open_;
  bool tried_ = false;
};

}  // namespace quillo::history
