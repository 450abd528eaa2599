#pragma once
// Component-wise path prefixes, as the note store and local history compare note and vault.

#include <filesystem>

#include "quillo/base/fs.hpp"

namespace quillo::note_store::detail {

using quillo::fs::relative_under;

inline bool lies_under(const std::filesystem::path& path, const std::filesystem::path& base) {
  return relative_under(path, base).has_value();
}

}  // namespace quillo::note_store::detail
