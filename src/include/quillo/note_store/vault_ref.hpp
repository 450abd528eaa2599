#pragma once
// The vault that one note-store operation works in.

#include <filesystem>
#include <optional>

#include "quillo/base/fs.hpp"

namespace quillo::note_store {

// None: paths are used as given, nothing is confined, locked or journalled. A vault named by its
// path: opened when the operation starts. Or a vault the caller opened for an operation of its
// own, so that all of that operation, store calls included, reaches the vault through one
// descriptor (the vault is then named by its canonical path). Refers to its arguments: it lives
// for one call.
class VaultRef {
 public:
  VaultRef(std::nullopt_t) {}
  VaultRef(const std::filesystem::path& path) : path_(path) {}
  VaultRef(const std::optional<std::filesystem::path>& path) : path_(path) {}
  VaultRef(const fs::RootFolder& open) : path_(open.path()), open_(&open) {}

  explicit operator bool() const { return path_.has_value(); }
  // Only with a vault.
  const std::filesystem::path& path() const { return *path_; }
  const std::optional<std::filesystem::path>& optional_path() const { return path_; }
  // The caller's open vault, if it passed one.
  const fs::RootFolder* open() const { return open_; }

 private:
  std::optional<std::filesystem::path> path_;
  const fs::RootFolder* open_ = nullptr;
};

}  // namespace quillo::note_store
