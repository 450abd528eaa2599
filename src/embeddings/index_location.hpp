#pragma once
// Where a vault's Smart Search database lives: outside the vault, in the user's cache folder.

#include <filesystem>
#include <string>

#include "quillo/base/error.hpp"

namespace quillo::embeddings {

inline constexpr const char* kIndexDbFileName = "embeddings-pplx-embed-v2-context-0.6b.sqlite3";

// 16 lowercase hex digits: SipHash-1-3 (zero keys) of the path text's UTF-8 bytes and 0xFF.
std::string vault_folder_name(const std::filesystem::path& vault);

// Without a cache folder (no XDG_CACHE_HOME, HOME or home folder of the account) there is no
// place for the index: the shared temporary folder, which every user can write, is not used.
inline constexpr const char* kNoCacheFolder =
    "Smart Search has no cache folder for its index: set XDG_CACHE_HOME or HOME (the shared temporary "
    "folder, which every user can write, is not used in their place).";

// <cache folder>/quillo/image-embeddings/<vault folder name>/
// embeddings-pplx-embed-v2-context-0.6b.sqlite3, or kNoCacheFolder. The vault path is taken as
// given, not made canonical.
Result<std::filesystem::path> embedding_index_db_path(const std::filesystem::path& vault);

}  // namespace quillo::embeddings
