#pragma once
// The per-vault sync state folder shared with the app, files in it, and the vault write lock.

#include <filesystem>
#include <string_view>

#include "quillo/base/error.hpp"
#include "quillo/base/unique_fd.hpp"

namespace quillo::filesystem {

// The vault's state folder, <app folder>/sync/<sha256 of the canonical vault path>, created
// when missing; its own mode is set to 0700 on every call. Nothing is cached.
Result<std::filesystem::path> state_directory(const std::filesystem::path& vault);

struct StateFile {
  quillo::fs::UniqueFd file;
  std::filesystem::path path;
};

// Opens <state folder>/<name> for reading and writing, creating it with mode 0600 when missing.
// A not-found failure (folder or vault gone meanwhile) is retried, nine attempts in all.
Result<StateFile> state_file(const std::filesystem::path& vault, std::string_view name);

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
