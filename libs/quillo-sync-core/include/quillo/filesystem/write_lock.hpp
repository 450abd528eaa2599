#pragma once
// The vault write lock: an exclusive flock on writer.lock in the vault's sync state folder, taken
// by every writer of the vault's notes (this system's and the app's).

#include <filesystem>

#include "quillo/base/error.hpp"
#include "quillo/base/unique_fd.hpp"

namespace quillo::filesystem {

// Holds the exclusive flock on the vault's writer.lock; destroying it unlocks and closes.
class VaultWriteLock {
 public:
  VaultWriteLock(VaultWriteLock&&) noexcept = default;
  VaultWriteLock& operator=(VaultWriteLock&& o) noexcept;
  VaultWriteLock(const VaultWriteLock&) = delete;
  VaultWriteLock& operator=(const VaultWriteLock&) = delete;
  ~VaultWriteLock();

 private:
  friend Result<VaultWriteLock> vault_write_lock(const std::filesystem::path& vault);
  explicit VaultWriteLock(quillo::fs::UniqueFd file) : file_(std::move(file)) {}
  void release();
  quillo::fs::UniqueFd file_;
};

// Blocks (no time-out) until this caller holds the vault's write lock. Not re-entrant: a holder
// must not ask again for the same vault.
Result<VaultWriteLock> vault_write_lock(const std::filesystem::path& vault);

}  // namespace quillo::filesystem
