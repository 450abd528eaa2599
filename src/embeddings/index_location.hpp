#pragma once
// Where a vault's Smart Search database lives: outside the vault, in the user's cache folder.

#include <filesystem>
#include <string>

namespace quillo::embeddings {

inline constexpr const char* kIndexDbFileName = "embeddings-pplx-embed-v2-context-0.6b.sqlite3";

// 16 lowercase hex digits: SipHash-1-3 (zero keys) of the path text's UTF-8 bytes and 0xFF.
std::string vault_folder_name(const std::filesystem::path& vault);

// <cache folder, or the temporary folder>/quillo/image-embeddings/<vault folder name>/
// embeddings-pplx-embed-v2-context-0.6b.sqlite3. The vault path is taken as given, not made
// canonical.
std::filesystem::path embedding_index_db_path(const std::filesystem::path& vault);

}  // namespace quillo::embeddings
