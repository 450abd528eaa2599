#include "index_location.hpp"

#include "quillo/base/dirs.hpp"
#include "quillo/base/utf8.hpp"
#include "quillo/hash/siphash.hpp"

#include <cstdio>

namespace quillo::embeddings {

namespace {

// <cache folder, or the temporary folder>/quillo/image-embeddings
std::filesystem::path index_root() {
  // The folder locator already falls back to the temporary folder when no cache folder exists.
  return dirs::user_cache_folder() / "quillo" / "image-embeddings";
}

}  // namespace

std::string vault_folder_name(const std::filesystem::path& vault) {
  std::string bytes = utf8::lossy(vault.native());
  bytes.push_back(char(0xFF));
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", (unsigned long long)hash::siphash13(0, 0, bytes));
  return hex;
}

std::filesystem::path embedding_index_db_path(const std::filesystem::path& vault) {
  return index_root() / vault_folder_name(vault) / kIndexDbFileName;
}

}  // namespace quillo::embeddings
