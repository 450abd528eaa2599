#pragma once
// The vault that one note-store operation works in.

#include <filesystem>
#include <functional>
#include <optional>

#include "quillo/base/fs.hpp"
#include "quillo/base/report.hpp"

namespace quillo::note_store {

// What the program running the store hands it besides a vault, as a database is handed its
// environment: where its lines for the user go (what recovery found and left, a prune that
// failed), and a call at each point where a crash can stop a write, which tests use to stop the
// process there. Both may be empty: lines are then dropped, and nothing is called.
struct StoreEnv {
  Report report;
  std::function<void()> crash_point;
};

// None: paths are used as given, nothing is confined, locked or journalled. A vault named by its
// path: opened when the operation starts. Or a vault the caller opened for an operation of its
// own, so that all of that operation, store calls included, reaches the vault through one
// descriptor (the vault is then named by its canonical path). With a vault, an environment may be
// named too (none: an empty one). Refers to its arguments: it lives for one call.
class VaultRef {
 public:
  VaultRef(std::nullopt_t) {}
  VaultRef(const std::filesystem::path& path) : path_(path) {}
  VaultRef(const std::optional<std::filesystem::path>& path) : path_(path) {}
  VaultRef(const fs::RootFolder& open) : path_(open.path()), open_(&open) {}
  VaultRef(const std::filesystem::path& path, const StoreEnv& env) : path_(path), env_(&env) {}
  VaultRef(const fs::RootFolder& open, const StoreEnv& env) : path_(open.path()), open_(&open), env_(&env) {}

  explicit operator bool() const { return path_.has_value(); }
  // Only with a vault.
  const std::filesystem::path& path() const { return *path_; }
  const std::optional<std::filesystem::path>& optional_path() const { return path_; }
  // The caller's open vault, if it passed one.
  const fs::RootFolder* open() const { return open_; }
  // The environment the caller named, if it named one.
  const StoreEnv* env() const { return env_; }

 private:
  std::optional<std::filesystem::path> path_;
  const fs::RootFolder* open_ = nullptr;
  const StoreEnv* env_ = nullptr;
};

}  // namespace quillo::note_store
