#pragma once
// Index entries for the Smart Search tests: a note path with its title and stamp.

#include <filesystem>

#include "quillo/vault_index/vault_index.hpp"

namespace embedding_test {

inline quillo::vault_index::IndexedEntry entry(const std::filesystem::path& path, unsigned __int128 stamp) {
  quillo::vault_index::IndexedEntry e;
  e.path = path.string();
  e.title = path.stem().string();
  e.modified_ns = stamp;
  return e;
}

}  // namespace embedding_test
