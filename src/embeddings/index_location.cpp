/*
 * Computes the database path from the cache folder and a hash of the vault's path, creating
 * nothing on disk.
 */
#include "index_location.hpp"

#include "quillo/base/dirs.hpp"
#include "quillo/base/utf8.hpp"
#include "quillo/hash/siphash.hpp"

#include <cstdio>

namespace quillo::embeddings {

namespace {

// <cache folder>/quillo/image-embeddings
Result<std::filesystem::path> index_root() {
  auto cache = dirs::user_cache_folder();
  if (!cache) return Error(kNoCacheFolder);
  return *cache / "quillo" / "image-embeddings";
}

}  // namespace

std::string vault_folder_name(const std::filesystem::path& vault) {
  std::string bytes = utf8::lossy(vault.native());
  // Part of the hashed input: without this byte every vault would get another folder name and its
  // stored index would not be found.
  bytes.push_back(char(0xFF));
  // 16 digits and the terminating null; small hashes are zero-padded.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", (unsigned long long)hash::siphash13(0, 0, bytes));
  return hex;
}

Result<std::filesystem::path> embedding_index_db_path(const std::filesystem::path& vault) {
  auto root = index_root();
  if (!root) return std::move(root).error();
  return *root / vault_folder_name(vault) / kIndexDbFileName;
}

}  // namespace quillo::embeddings
